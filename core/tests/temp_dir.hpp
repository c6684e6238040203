// A private temporary directory for one test, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvel::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place and creates the directory. If it fails, path_ is
        // left empty rather than holding the unfilled pattern.
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        // This uses the error_code overload, so a failed removal never throws from the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // Copying is disabled so that two objects can never both remove the same directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace quorvel::test
