// Loading one file: the binary test, the extension list, shell quoting of the
// path in the diff command, and the failure texts.
#include "encoding/base64.hpp"
#include "git/git_commands.hpp"
#include "git/text_lines.hpp"
#include "net/loop.hpp"
#include "support/command_output.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>


using namespace quorvel;
using namespace quorvel::git;

namespace {

// Copies the characters into a byte vector, embedded NUL included, so literals can feed
// looksBinary and encodeBase64.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// What /bin/sh makes of `printf %s <quoted>`: the argument exactly as the shell passed it.
std::string throughShell(const std::string& argument) { return test::commandOutput("printf %s " + shellQuote(argument)); }

}  // namespace

TEST(FileLoad, BinaryTest) {
    struct Case { std::string content; bool binary; };
    // tenPercent has 10 control bytes in 100, exactly at the limit. Changing index 10 gives
    // elevenPercent 11 in 100, just over it.
    std::string tenPercent(100, 'a');
    for (int i = 0; i < 10; ++i) tenPercent[static_cast<std::size_t>(i)] = '\x01';
    std::string elevenPercent = tenPercent;
    elevenPercent[10] = '\x02';
    // Tab, CR and LF are not counted as control bytes, and empty input is not binary.
    const Case cases[] = {
        {"plain text\n", false},
        {"tabs\tand\r\nnew lines\n", false},
        {std::string("zero\0byte", 9), true},
        {tenPercent, false},     // exactly 10 %: not more than
        {elevenPercent, true},
        {"\xc3\xbc\xe2\x82\xac utf-8", false},  // high bytes are not control bytes
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looksBinary(bytes(c.content)), c.binary) << c.content;
}

TEST(FileLoad, KnownBinaryExtensions) {
    // The match ignores case and uses only the final extension, so x.tar.gz counts through gz.
    for (const char* path : {"a.png", "b/C.JPG", "x.tar.gz", "db.sqlite3", "font.woff2", "doc.PDF"})
        EXPECT_TRUE(isKnownBinaryPath(path)) << path;
    // A bare name, a directory named like an image, a trailing dot, and an extension not in the
    // list all fail.
    for (const char* path : {"a.ts", "Makefile", "png", "dir.png/readme", "a.", "archive.gzip"})
        EXPECT_FALSE(isKnownBinaryPath(path)) << path;
}

// Each string goes through shellQuote and a real /bin/sh. Equality shows that quotes, expansions,
// command substitution, newlines, glob characters and a leading dash reach the command as one
// literal argument.
TEST(ShellQuote, TheShellSeesOneLiteralArgument) {
    const std::string cases[] = {
        "plain.txt",
        "with space.txt",
        "it's.txt",
        "''",
        "$HOME and ${PATH}",
        "`whoami` $(id)",
        "new\nline",
        "back\\slash \\n",
        "-rf",
        "* ? [a] ~ ; | & > <",
        "ünïcödé 名前.txt",
        "\"double\"",
    };
    for (const auto& c : cases) EXPECT_EQ(throughShell(c), c) << c;
    // quotePath=false keeps non-ASCII names unescaped in git's output, and -- keeps the path from
    // being read as an option.
    EXPECT_EQ(fileDiffCommand("a b.txt"), "git -c core.quotePath=false diff --no-ext-diff -- 'a b.txt'");
}

TEST(FileLoad, DiffContentAndFailures) {
    boost::asio::io_context io;
    std::vector<std::string> commands;
    // The fake shell records every command and always returns the same diff; the second argument
    // is ignored.
    SessionShell shell = [&](std::string command, std::int64_t) -> boost::asio::awaitable<ops::ShellCommandResult> {
        commands.push_back(command);
        co_return ops::ShellCommandResult{true, "@@ -1 +1 @@\n-a\n+b\n", "", 0, std::nullopt};
    };
    // Builds a FileReader that returns the given result whatever path it is asked for.
    auto reader = [](ops::ReadFileResult r) {
        return FileReader([r](std::string) -> boost::asio::awaitable<ops::ReadFileResult> { co_return r; });
    };
    using test::await;

    auto text = await(io, loadFile(shell, reader({true, encoding::encodeBase64(bytes("b\n")), {}}), "src/x y.ts"));
    EXPECT_FALSE(text.binary);
    EXPECT_EQ(text.text, "b\n");
    EXPECT_EQ(text.diff, "@@ -1 +1 @@\n-a\n+b\n");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], "git -c core.quotePath=false diff --no-ext-diff -- 'src/x y.ts'");

    commands.clear();
    // The extension alone marks logo.PNG binary, so the content AAAA never matters.
    auto image = await(io, loadFile(shell, reader({true, "AAAA", {}}), "logo.PNG"));
    EXPECT_TRUE(image.binary);
    EXPECT_TRUE(commands.empty());  // known by its extension: nothing is run or read

    // With no shell no diff is run. Content that decodes to bytes with a NUL is binary.
    EXPECT_TRUE(await(io, loadFile(std::nullopt, reader({true, encoding::encodeBase64(bytes(std::string("a\0b", 3))), {}}), "a.ts")).binary);
    // Content that is not valid base64 is also reported as binary.
    EXPECT_TRUE(await(io, loadFile(std::nullopt, reader({true, "***", {}}), "a.ts")).binary);  // not base64
    EXPECT_EQ(await(io, loadFile(std::nullopt, reader({true, "", {}}), "empty.ts")).text, "");
    // A failed read passes its own error text through, and falls back to "Failed to read file"
    // when it has none.
    EXPECT_EQ(await(io, loadFile(std::nullopt, reader({false, {}, "ENOENT"}), "a.ts")).error, "ENOENT");
    EXPECT_EQ(await(io, loadFile(std::nullopt, reader({false, {}, {}}), "a.ts")).error, "Failed to read file");
    FileReader throwing = [](std::string) -> boost::asio::awaitable<ops::ReadFileResult> {
        throw std::runtime_error("boom");
        co_return ops::ReadFileResult{};
    };
    // A reader that throws yields the generic "Failed to load file" instead of propagating the
    // exception.
    EXPECT_EQ(await(io, loadFile(std::nullopt, throwing, "a.ts")).error, "Failed to load file");
}
