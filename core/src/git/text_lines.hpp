// Git's own text forms; the generic text helpers (trim, lines, shell quoting)
// are encoding's, named here for the git area's parsers.
#pragma once

#include "encoding/text_lines.hpp"

#include <string>
#include <string_view>

namespace quorvel::git {

using encoding::shellQuote;
using encoding::splitLines;
using encoding::trim;

// A path as git prints it: "quoted with C escapes" or as is.
std::string unquoteGitPath(std::string_view path);

}  // namespace quorvel::git
