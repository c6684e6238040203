#include "auth/token.hpp"

#include "encoding/base64.hpp"
#include "encoding/utf8.hpp"

#include <boost/json.hpp>

#include <vector>

namespace quorvel::auth {

std::string parseToken(std::string_view token) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto dot = token.find('.', start);
        parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    bool wellFormed = parts.size() == 3;
    for (auto part : parts) wellFormed = wellFormed && !part.empty();
    if (!wellFormed)
        throw TokenError("Invalid token format: expected \"header.payload.signature\" with non-empty parts");

    boost::json::value claims;
    try {
        auto payload = encoding::decodeBase64(parts[1], encoding::Base64Variant::Base64Url);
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
