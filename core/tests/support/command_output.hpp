// The standard output of a shell command run on this machine (for comparing
// with what a remote shell reported).
#pragma once

#include <cstdio>
#include <string>

namespace quorvel::test {

inline std::string commandOutput(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    return out;
}

}  // namespace quorvel::test
