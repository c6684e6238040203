// The unsent new-session form (`NewSessionDraft`), read back field by field.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>

namespace quorvel::settings {

using NewSessionDraft = boost::json::object;

// Null when the value is not an object; otherwise every field with its fallback.
// `nowMs` stands in for a missing `updatedAt`.
std::optional<NewSessionDraft> newSessionDraftRead(const boost::json::value& value, std::int64_t nowMs);

}  // namespace quorvel::settings
