/*
 * Trims and splits by narrowing std::string_view windows over the caller's buffer, so results from
 * trim and splitLines stay valid only while that buffer lives.
 */
#include "encoding/text_lines.hpp"

namespace quorvel::encoding {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        // Example: "a\r\n\r\nb" yields "a" and "b", because each "\r" is cut and the emptied line
        // is then skipped.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string shellQuote(std::string_view argument) {
    std::string out = "'";
    for (char c : argument) {
        if (c == '\0') continue;  // no shell argument can hold one; a path never does
        // Example: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

}  // namespace quorvel::encoding
