/*
 * Percent-encodes outside values and joins them onto the server base, so each path segment and
 * each query name or value stays exactly one URL component. apiUrl passes every segment, name and
 * value through percentEncode.
 */
#include "server/api_url.hpp"

namespace quorvel::server {

std::string percentEncode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The high nibble comes first, then the low one: a space (0x20) becomes "%20" and a
            // slash becomes "%2F", so a slash can never split a segment.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string apiUrl(std::string_view base, std::initializer_list<std::string_view> segments, const QueryParams& query) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    for (std::string_view segment : segments) {
        // Servers resolve dot segments even when percent-encoded.
        if (segment.empty() || segment == "." || segment == "..")
            throw std::invalid_argument("apiUrl: a path segment may not be empty, \".\" or \"..\"");
        url += '/';
        url += percentEncode(segment);
    }
    // The first pair is preceded by "?" and each later one by "&"; an empty query adds nothing.
    char separator = '?';
    for (const auto& [name, value] : query) {
        url += separator;
        url += percentEncode(name);
        url += '=';
        url += percentEncode(value);
        separator = '&';
    }
    return url;
}

}  // namespace quorvel::server
