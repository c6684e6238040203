// Plain text helpers for command output: trimming, lines, and quoting one
// argument for a POSIX shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::encoding {

// Without leading and trailing ASCII white space (as JavaScript's trim does for ASCII).
std::string_view trim(std::string_view text);
// Split at line feeds; a trailing carriage return is dropped; empty lines are left out.
std::vector<std::string_view> splitLines(std::string_view text);
// One literal argument for a POSIX shell: single quotes, with ' written as '\''.
// The shell neither expands nor splits it ($, `, \, spaces, new lines stay as they are).
std::string shellQuote(std::string_view argument);

}  // namespace quorvel::encoding
