// URLs of relay server calls. Every value that comes from outside (ids, keys,
// search text) is percent-encoded here, so it can never add a path segment,
// a query parameter or a fragment of its own.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::server {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte except the unreserved ones (A–Z a–z 0–9 - . _ ~).
std::string percentEncode(std::string_view value);

// base + "/" + the encoded segments joined by "/" + "?" + the encoded query.
// Trailing slashes of `base` are dropped. An empty segment, "." or ".." would
// change which resource is meant and throws std::invalid_argument.
//   apiUrl(base, {"v3", "sessions", id, "messages"}, {{"after_seq", "12"}})
// In a coroutine, build the URL in a statement of its own: GCC 12 fails
// ("array used as initializer") on a braced list inside a co_await expression.
std::string apiUrl(std::string_view base, std::initializer_list<std::string_view> segments,
                   const QueryParams& query = {});

}  // namespace quorvel::server
