/*
 * Undoes git's C-style path quoting. A value wrapped in double quotes has its named escapes and
 * three-digit octal escapes turned back into bytes; anything else comes back unchanged.
 */
#include "git/text_lines.hpp"

namespace quorvel::git {

std::string unquoteGitPath(std::string_view path) {
    if (path.size() < 2 || path.front() != '"' || path.back() != '"') return std::string(path);
    std::string out;
    const auto body = path.substr(1, path.size() - 2);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        // A backslash that ends the body has nothing to escape and is kept as a literal.
        if (c != '\\' || i + 1 == body.size()) {
            out += c;
            continue;
        }
        const char e = body[++i];
        switch (e) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            default:
                // Three octal digits: one byte of a UTF-8 sequence (or a control byte).
                if (e >= '0' && e <= '3' && i + 2 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7' &&
                    body[i + 2] >= '0' && body[i + 2] <= '7') {
                    // The first digit is limited to 0–3 so the value fits in one byte. For
                    // example, \303 gives 3·64 + 0·8 + 3 = 195.
                    out += static_cast<char>(((e - '0') << 6) | ((body[i + 1] - '0') << 3) | (body[i + 2] - '0'));
                    i += 2;
                } else {
                    // An escape that is not recognised keeps both the backslash and its character.
                    out += '\\';
                    out += e;
                }
        }
    }
    return out;
}

}  // namespace quorvel::git
