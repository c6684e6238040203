/*
 * Checks two platform helpers on a real directory tree: privateDirectory leaves a new or existing
 * directory at mode 0700, and usePrivateFileModes sets the process mask to 077 while a program
 * started through openExternal still gets the earlier 022.
 */
#include "platform/file_modes.hpp"
#include "platform/open_external.hpp"
#include "platform/paths.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace quorvel;

namespace {

// Keeps only the permission bits, or returns 0 when stat fails, so a missing path fails the mode
// checks.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
}

}  // namespace

TEST(Platform, PrivateDirectoriesAreCreatedOrNarrowedToTheUser) {
    test::TempDir dir;
    std::string fresh = dir.path() + "/a/b/webview";
    EXPECT_EQ(platform::privateDirectory(fresh), fresh);
    EXPECT_EQ(modeOf(fresh), 0700u);
    std::string existing = dir.path() + "/old";
    ::mkdir(existing.c_str(), 0755);
    // The directory already exists at 0755, so this call must narrow it, not create it.
    platform::privateDirectory(existing);
    EXPECT_EQ(modeOf(existing), 0700u);
}

// What a library creates with its own modes ends up private, while a browser the
// app starts keeps the user's own mask.
TEST(Platform, PrivateFileModesStayOutOfOpenedPrograms) {
    test::TempDir dir;
    std::string recorder = dir.path() + "/recorder";
    std::string seen = dir.path() + "/seen";
    // The script writes its umask to a side file and renames it into place, so the polling loop
    // never reads a half-written value.
    std::ofstream(recorder) << "#!/bin/sh\numask > '" << seen << ".tmp' && mv '" << seen << ".tmp' '" << seen << "'\n";
    ::chmod(recorder.c_str(), 0700);
    ::setenv("QUORVEL_OPEN_EXTERNAL", recorder.c_str(), 1);

    // Starting from 022 lets the script's output be told apart from the 077 set next.
    mode_t original = ::umask(022);
    platform::usePrivateFileModes();
    std::string file = dir.path() + "/made-by-a-library";
    std::ofstream(file) << "x";  // opened with 0666 like most libraries do
    ::mkdir((dir.path() + "/folder").c_str(), 0777);
    platform::openExternal("https://example.test/");
    // Polls up to 500 × 10 ms = 5 s, in case the opener returns before the script finishes.
    for (int i = 0; i < 500 && !std::ifstream(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mode_t own = ::umask(original);
    ::unsetenv("QUORVEL_OPEN_EXTERNAL");

    EXPECT_EQ(own, 077u);
    // 0666 under mask 077 gives 0600; the 0777 folder gives 0700.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir.path() + "/folder"), 0700u);
    std::string mask;
    std::ifstream(seen) >> mask;
    // The shell prints the mask as four octal digits, so 022 reads back as 0022.
    EXPECT_EQ(mask, "0022");
}
