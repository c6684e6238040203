// JSON text as it crosses an envelope: compact, UTF-8, written the way a
// JavaScript peer writes it, and read as leniently as a JavaScript peer reads it.
#pragma once

#include "encoding/json_arena.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorvel::encoding {

// Compact JSON text with JavaScript's number forms (1.5, 1e+21, 1e-7; NaN and
// infinities as null) and string escapes, so the bytes match what a JavaScript
// peer would produce for the same value. Strings holding malformed UTF-8 are
// repaired to U+FFFD.
std::string toCompactJson(const boost::json::value& value);

// Parses UTF-8 JSON bytes: malformed UTF-8 and unpaired \uD800-style escapes
// become U+FFFD and a leading byte order mark is skipped. Absent when the text
// is not JSON or nests deeper than `kMaxJsonDepth`.
//
// The value lives in its own arena (a monotonic resource), freed when the
// last value using it dies. Copies made with the copy constructor share that
// arena; to keep a part long after the rest is gone, copy it with an explicit
// storage: boost::json::value(part, boost::json::storage_ptr()).
std::optional<boost::json::value> parseJsonBytes(std::span<const std::uint8_t> bytes);
// The same, built in `arena`, which the caller keeps alive for as long as the
// value and any copy of a part of it: they use it without owning it.
std::optional<boost::json::value> parseJsonBytes(std::span<const std::uint8_t> bytes,
                                                 encoding::JsonArena& arena);

inline constexpr std::size_t kMaxJsonDepth = 512;

}  // namespace quorvel::encoding
