// Plain text helpers for command output: trimming, lines, git's C-quoted
// paths, and quoting one argument for a POSIX shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::git {

// Without leading and trailing ASCII white space (as JavaScript's trim does for ASCII).
std::string_view trim(std::string_view text);
// Split at line feeds; a trailing carriage return is dropped; empty lines are left out.
std::vector<std::string_view> splitLines(std::string_view text);
// A path as git prints it: "quoted with C escapes" or as is.
std::string unquoteGitPath(std::string_view path);
// One literal argument for a POSIX shell: single quotes, with ' written as '\''.
// The shell neither expands nor splits it ($, `, \, spaces, new lines stay as they are).
std::string shellQuote(std::string_view argument);

}  // namespace quorvel::git
