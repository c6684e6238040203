/*
 * Splits a compact token into three parts and reads the sub claim from its base64url JSON payload,
 * without checking the signature.
 */
#include "auth/token.hpp"

#include "encoding/base64.hpp"
#include "encoding/utf8.hpp"

#include <boost/json.hpp>

namespace quorvel::auth {

std::optional<std::array<std::string_view, 3>> splitToken(std::string_view token) {
    std::array<std::string_view, 3> parts;
    std::size_t count = 0;
    // count is the index of the part just read. "a.b.c" ends with count 2. "a..c" fails on the
    // empty part, "a.b.c.d" on a fourth part, and "a.b" on count 1.
    for (std::size_t start = 0;; ++count) {
        auto dot = token.find('.', start);
        auto part = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count >= parts.size() || part.empty()) return std::nullopt;
        parts[count] = part;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != parts.size() - 1) return std::nullopt;
    return parts;
}

std::string parseToken(std::string_view token) {
    auto parts = splitToken(token);
    if (!parts)
        throw TokenError("Invalid token format: expected \"header.payload.signature\" with non-empty parts");

    boost::json::value claims;
    try {
        // The payload must decode as base64url, then as UTF-8, then as JSON; any failure is
        // rethrown as a TokenError that carries its message.
        auto payload = encoding::decodeBase64((*parts)[1], encoding::Base64Variant::Base64Url);
        claims = boost::json::parse(encoding::decodeUTF8(payload));
    } catch (const std::exception& e) {
        std::string reason = e.what();
        throw TokenError("Invalid token: failed to decode payload - " + (reason.empty() ? "unknown error" : reason));
    }
    const boost::json::value* sub = claims.is_object() ? claims.as_object().if_contains("sub") : nullptr;
    if (!sub || !sub->is_string()) throw TokenError("Invalid token: missing or invalid sub claim");
    return std::string(sub->as_string());
}

}  // namespace quorvel::auth
