// The fuzzy matcher with its extended syntax, and the search index built from a file listing.
#include "git/file_search.hpp"
#include "git/fuzzy_match.hpp"
#include "net/loop.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <random>

using namespace quorvel::git;

// bitapSearch returns the fewest edits by which the pattern matches some substring of the text, or
// nullopt when that number is above maxErrors. For example, "bttn" against "Button.tsx" needs the
// two missing letters u and o, so it has no match at 0 errors and gives 2 at 2. Letter case is
// ignored, so "button" matches "Button" exactly.
TEST(Bitap, FewestEditsToAnySubstring) {
    // In each case, errors is the expected result: a count when a match lies within maxErrors, and
    // nullopt when none does.
    struct Case { const char* text; const char* pattern; std::size_t maxErrors; std::optional<std::size_t> errors; };
    const Case cases[] = {
        {"src/components/Button.tsx", "button", 0, 0},  // case-insensitive
        {"Button.tsx", "buton", 1, 1},                  // one letter left out
        {"Button.tsx", "bxtton", 1, 1},                 // substitution
        {"Button.tsx", "buttton", 1, 1},                // insertion
        {"Button.tsx", "bttn", 0, std::nullopt},
        {"Button.tsx", "bttn", 2, 2},
        {"readme.md", "zzz", 2, std::nullopt},
        {"a", "a", 0, 0},
    };
    // Streaming the text and pattern into a failure names the failing case, since the table has no
    // other labels.
    for (const auto& c : cases) EXPECT_EQ(bitapSearch(c.text, c.pattern, c.maxErrors), c.errors) << c.text << " / " << c.pattern;
}

// The bit-parallel search (patterns up to 64 characters) and the long-pattern
// path both agree with a plain edit-distance reference.
TEST(Bitap, AgreesWithReference) {
    // The reference keeps one column over the pattern: col[i] is the fewest edits that match the
    // first i pattern characters, ending at the current text character. col[0] is never updated
    // and stays 0, so a match may start anywhere in the text, which gives substring semantics
    // rather than whole-string distance.
    auto reference = [](const std::string& text, const std::string& pattern) {
        std::vector<std::size_t> col(pattern.size() + 1);
        for (std::size_t i = 0; i < col.size(); ++i) col[i] = i;
        // best starts at the pattern length, the cost of matching the empty substring. So the
        // reference never returns more than pattern.size().
        std::size_t best = col.back();
        for (char c : text) {
            std::size_t diag = 0;
            for (std::size_t i = 1; i <= pattern.size(); ++i) {
                const std::size_t up = col[i];
                // up + 1 skips a text character, col[i - 1] + 1 (already this round's value) skips
                // a pattern character, and diag adds 0 or 1 for a match or substitution. Trace
                // with text "b" and pattern "ab": for i=1 the minimum is 1 and diag becomes 1; for
                // i=2 it is min(3, 2, 1+0) = 1, so best is 1.
                col[i] = std::min({up + 1, col[i - 1] + 1, diag + (pattern[i - 1] == c ? 0u : 1u)});
                diag = up;
            }
            best = std::min(best, col.back());
        }
        return best;
    };
    // The fixed seed makes the 400 random cases the same on every run.
    std::mt19937 rng(7);
    auto word = [&](std::size_t n) {
        std::string s;
        // A four-letter alphabet makes near-matches common, so most cases fall on either side of
        // the error limit rather than failing outright.
        for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 4);
        return s;
    };
    for (int i = 0; i < 400; ++i) {
        // Every fourth case uses a pattern of 65 to 84 characters, past the 64 the bit-parallel
        // search handles, so the long-pattern path is exercised too.
        const bool isLong = i % 4 == 0;
        const auto pattern = word(isLong ? 65 + rng() % 20 : 1 + rng() % 12);
        const auto text = word(rng() % (isLong ? 120 : 40));
        // Long cases allow up to 29 errors and short ones up to 4, so both matches and misses
        // occur.
        const std::size_t k = rng() % (isLong ? 30 : 5);
        const auto expected = reference(text, pattern);
        const auto found = bitapSearch(text, pattern, k);
        // A match is expected only when the reference distance is at most both k and the pattern
        // length. For example, with pattern "ab", k=4 and text "cd", the reference is 2 ≤ min(4,
        // 2), so bitapSearch must return 2.
        if (expected <= std::min(k, pattern.size())) EXPECT_EQ(found, expected) << text << " / " << pattern << " k=" << k;
        else EXPECT_EQ(found, std::nullopt) << text << " / " << pattern << " k=" << k;
    }
}

// The query syntax checked here: = means whole-key equality, ' a literal substring, ^ a prefix and
// $ a suffix of a key, and ! negates a term. Spaces join terms that must all hold, | separates
// alternatives, and double quotes keep a space inside one term. Plain terms are fuzzy, with an
// error budget judged against 0.3 of the term's length: 1/6 passes and 2/6 does not.
TEST(FuzzyQuery, ExtendedSyntax) {
    struct Case { const char* query; const char* name; const char* path; bool matches; };
    const Case cases[] = {
        {"button", "Button.tsx", "src/Button.tsx", true},
        {"buton", "Button.tsx", "src/Button.tsx", true},            // one error in six letters
        {"bxtxon", "Button.tsx", "src/Button.tsx", false},          // two errors: above 0.3
        {"=Button.tsx", "Button.tsx", "src/Button.tsx", true},
        {"=Button", "Button.tsx", "src/Button.tsx", false},
        {"'utto", "Button.tsx", "src/Button.tsx", true},
        {"'uttx", "Button.tsx", "src/Button.tsx", false},
        {"^src/", "Button.tsx", "src/Button.tsx", true},            // the path key starts so
        {"^lib/", "Button.tsx", "src/Button.tsx", false},
        {".tsx$", "Button.tsx", "src/Button.tsx", true},
        {".ts$", "Button.tsx", "src/Button.tsx", false},
        {"!test", "Button.tsx", "src/Button.tsx", true},
        {"!test", "Button.tsx", "test/Button.tsx", false},          // negations hold for every key
        {"!^test", "Button.tsx", "test/Button.tsx", false},
        {"!^src", "Button.tsx", "test/Button.tsx", true},
        {"!.tsx$", "Button.tsx", "src/Button.tsx", false},
        {"!.md$", "Button.tsx", "src/Button.tsx", true},
        {"button src", "Button.tsx", "src/Button.tsx", true},       // all terms
        {"button lib", "Button.tsx", "src/Button.tsx", false},
        {"readme | button", "Button.tsx", "src/Button.tsx", true},  // any alternative
        {"readme | nothing", "Button.tsx", "src/Button.tsx", false},
        {"=\"my file.txt\"", "my file.txt", "docs/my file.txt", true},
        {"\"my fi\"", "my file.txt", "docs/my file.txt", true},
        {"x", "Button.tsx", "src/Button.tsx", true},                // a single character is a match
    };
    // Each query is parsed on its own. matchEntry is given the name and path keys, and a match is
    // signalled by a returned value.
    for (const auto& c : cases)
        EXPECT_EQ(matchEntry(parseQuery(c.query), {c.name, c.path}).has_value(), c.matches) << c.query << " on " << c.path;
}

// buildFileIndex lists the files in input order, skipping empty and whitespace-only lines. It then
// adds each ancestor folder once, with a trailing slash, in the order first seen. A root-level
// file such as README.md adds no folder, and its filePath is empty.
TEST(FileIndex, FilesThenAncestorFoldersAndRanking) {
    const auto entries = buildFileIndex("src/app/main.ts\nsrc/app/util.ts\nREADME.md\n\n  \ndocs/guide/intro.md\n");
    std::vector<std::string> full;
    for (const auto& e : entries) full.push_back(e.fullPath);
    EXPECT_EQ(full, (std::vector<std::string>{"src/app/main.ts", "src/app/util.ts", "README.md", "docs/guide/intro.md",
                                              "src/", "src/app/", "docs/", "docs/guide/"}));
    EXPECT_EQ(entries[0], (FileSearchEntry{"main.ts", "src/app/", "src/app/main.ts", "file"}));
    EXPECT_EQ(entries[5], (FileSearchEntry{"app/", "src/", "src/app/", "folder"}));
    EXPECT_EQ(entries[2].filePath, "");

    // A blank query lists the first entries; a name match ranks above a path-only match.
    EXPECT_EQ(searchIndex(entries, "  ", 3).size(), 3u);
    // "app" matches the folder name "app/" itself, so that entry outranks the two files that match
    // only through their src/app/ path.
    const auto hits = searchIndex(entries, "app", 10);
    ASSERT_GE(hits.size(), 3u);
    EXPECT_EQ(hits[0].fullPath, "src/app/");
    EXPECT_EQ(searchIndex(entries, "main", 10).front().fullPath, "src/app/main.ts");
    // A query that no key matches returns nothing, even with room for ten results.
    EXPECT_TRUE(searchIndex(entries, "qqqq", 10).empty());
    // The limit caps the result count even when more entries match.
    EXPECT_EQ(searchIndex(entries, "md", 1).size(), 1u);
}

// The fetch function and the clock are injected. now is in milliseconds and calls counts fetches,
// so the test controls when the cached index expires.
TEST(FileSearchCache, RefreshesOncePerValidityAndKeepsEntriesOnFailure) {
    boost::asio::io_context io;
    std::int64_t now = 1'000'000;
    int calls = 0;
    bool fail = false;
    // RipgrepResult holds success, the listing text and an error. When fail is set, the fetch
    // reports an error with no listing.
    FileSearchCache cache(io.get_executor(), [&](std::string) -> boost::asio::awaitable<quorvel::ops::RipgrepResult> {
        ++calls;
        if (fail) co_return quorvel::ops::RipgrepResult{false, std::nullopt, "RPC call failed"};
        co_return quorvel::ops::RipgrepResult{true, "a/b.ts\nc.md\n", std::nullopt};
    }, [&] { return now; });
    using quorvel::test::await;
    // The listing "a/b.ts\nc.md\n" gives two files plus the folder "a/", so there are three
    // entries.
    EXPECT_EQ(await(io, cache.searchFiles("s1", "", 10)).size(), 3u);
    EXPECT_EQ(await(io, cache.searchFiles("s1", "b", 10)).front().fullPath, "a/b.ts");
    // The second search reuses the index built by the first, so only one fetch has run.
    EXPECT_EQ(calls, 1);
    // Going one millisecond past kValidityMs forces the next search to fetch again, and that fetch
    // is set to fail.
    now += FileSearchCache::kValidityMs + 1;
    fail = true;
    EXPECT_EQ(await(io, cache.searchFiles("s1", "", 10)).size(), 3u);  // the old entries stay
    EXPECT_EQ(calls, 2);
    // A failed refresh still counts as fresh, so this search within the validity window does not
    // fetch a third time.
    EXPECT_EQ(await(io, cache.searchFiles("s1", "", 10)).size(), 3u);  // still fresh enough
    EXPECT_EQ(calls, 2);
    // An empty index refreshes on each search, but never twice within a second.
    EXPECT_TRUE(await(io, cache.searchFiles("s2", "", 10)).empty());
    EXPECT_TRUE(await(io, cache.searchFiles("s2", "", 10)).empty());
    EXPECT_EQ(calls, 3);
    // One second later an empty index may retry, and this time the fetch succeeds with three
    // entries.
    now += 1000;
    fail = false;
    EXPECT_EQ(await(io, cache.searchFiles("s2", "", 10)).size(), 3u);
    EXPECT_EQ(calls, 4);
    // clearCache drops s1's index, so its next search must fetch even though it is still within
    // the validity window.
    cache.clearCache("s1");
    await(io, cache.searchFiles("s1", "", 10));
    EXPECT_EQ(calls, 5);
}

// Matching runs on the cache's worker; a newer search of the same session and
// size supersedes an older one, which may end early with nothing but never
// answers with another query's results.
TEST(FileSearchCache, NewerSearchSupersedesOlderOfTheSameKind) {
    std::string listing;
    // 20,000 files spread over 50 area folders make matching slow enough for later searches to
    // overlap.
    for (int i = 0; i < 20'000; ++i) listing += "src/area" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".ts\n";
    const auto entries = buildFileIndex(listing);
    // A flag that is already set makes searchIndex give up with nothing. A cleared flag must give
    // exactly the unflagged result.
    std::atomic<bool> cancelled{true};
    EXPECT_TRUE(searchIndex(entries, "file12", 10, 0.3, &cancelled).empty());
    cancelled = false;
    EXPECT_EQ(searchIndex(entries, "file12", 10, 0.3, &cancelled), searchIndex(entries, "file12", 10));

    boost::asio::io_context io;
    FileSearchCache cache(io.get_executor(), [&](std::string) -> boost::asio::awaitable<quorvel::ops::RipgrepResult> {
        co_return quorvel::ops::RipgrepResult{true, listing, std::nullopt};
    });
    using quorvel::test::await;
    // This first search fetches the listing and builds the index, so the spawned searches below
    // only match.
    ASSERT_EQ(await(io, cache.searchFiles("s", "", 5)).size(), 5u);  // builds the index

    std::vector<std::vector<FileSearchEntry>> answers(3);
    int done = 0;
    const char* queries[] = {"file1999", "area7", "file42"};
    const std::size_t limits[] = {10, 10, 5};
    // The first two searches share session "s" and limit 10, so the second may supersede the
    // first. The third has limit 5, a different kind, so it must complete in full.
    for (int i = 0; i < 3; ++i)
        boost::asio::co_spawn(io, cache.searchFiles("s", queries[i], limits[i]), [&, i](std::exception_ptr e, std::vector<FileSearchEntry> found) {
            EXPECT_FALSE(e);
            answers[static_cast<std::size_t>(i)] = std::move(found);
            ++done;
        });
    // runUntil drives the io_context until all three handlers have run, or fails after ten
    // seconds.
    ASSERT_TRUE(quorvel::test::runUntil(io, [&] { return done == 3; }, std::chrono::seconds(10)));
    const auto first = answers[0];
    // The superseded search may come back empty, but if it answers at all it must be its own
    // query's full result.
    EXPECT_TRUE(first.empty() || first == searchIndex(entries, "file1999", 10));
    EXPECT_EQ(answers[1], searchIndex(entries, "area7", 10));
    EXPECT_EQ(answers[2], searchIndex(entries, "file42", 5));  // another size: not superseded
}
