/*
 * Tests the embedded file table and the loopback server's request checks. A test table is built by
 * Brotli-compressing each file into one shared blob, with an entry per file recording its offset,
 * compressed size and original size in path order. The resolution tests run embedded::serve
 * against that table and compare each body with table.read of the expected file. Other tests cover
 * content types by extension, the built-in table's order and readability, the Host and Origin
 * checks, and token format.
 */
#include "embedded/file_table.hpp"
#include "serve/loopback_server.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <set>

using namespace quorvel;

namespace {

// A small table built the way embedgen builds the real one.
struct TestTable {
    std::vector<std::string> paths;
    std::vector<std::string> contents;
    std::string blob;
    std::vector<embedded::EmbeddedFile> entries;

    explicit TestTable(std::vector<std::pair<std::string, std::string>> files) {
        // Sorting puts the entries in ascending path order, the same order the built-in table is
        // checked to have.
        std::sort(files.begin(), files.end());
        for (auto& [path, data] : files) {
            // The 16 bytes are headroom over the library's worst-case bound. BrotliEncoderCompress
            // then sets size to the bytes actually written, and packed is trimmed to that below.
            size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
            std::string packed(size, '\0');
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                  reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(packed.data()));
            packed.resize(size);
            paths.push_back(path);
            // Each offset is the blob's length before this file is appended, so offsets
            // accumulate. For compressed sizes 20 and 30, the second entry starts at 20 and the
            // blob ends at 50.
            entries.push_back({{}, static_cast<uint32_t>(blob.size()), static_cast<uint32_t>(size), static_cast<uint32_t>(data.size())});
            blob += packed;
        }
        for (size_t i = 0; i < entries.size(); ++i) entries[i].path = paths[i];
    }
    // The table gets a span over the entries and a pointer to the start of blob, from which every
    // entry's offset is counted.
    embedded::FileTable table() const {
        return embedded::FileTable(std::span(entries), reinterpret_cast<const unsigned char*>(blob.data()));
    }
};

// The function-local static builds the sample once, on first use, and every test that calls this
// shares it.
const TestTable& sample() {
    static TestTable t({
        {"/index.html", "<!doctype html><title>Quorvel</title>"},
        {"/assets/index-3f9a.js", "console.log(1)"},
        {"/avatars/Abstract 234.png", "\x89PNG fake"},
        {"/docs.html", "docs page"},
        {"/guide/index.html", "guide page"},
        {"/favicon.ico", "ico"},
    });
    return t;
}

}  // namespace

// Every request must get 200 with the expected file's type and bytes. App routes, traversal
// attempts, a NUL escape and a bad escape all fall back to /index.html. Percent escapes are
// decoded, and a query and one trailing slash are dropped. /docs finds /docs.html and /guide finds
// /guide/index.html.
TEST(EmbeddedFiles, ResolvesPathsAsTheHostServesThem) {
    struct Case { const char* request; const char* file; const char* type; };
    const Case cases[] = {
        {"", "/index.html", "text/html; charset=utf-8"},
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"/index.html", "/index.html", "text/html; charset=utf-8"},
        {"/session/abc123", "/index.html", "text/html; charset=utf-8"},          // a route of the app
        {"/session/abc123/", "/index.html", "text/html; charset=utf-8"},
        {"/assets/index-3f9a.js", "/assets/index-3f9a.js", "text/javascript; charset=utf-8"},
        {"/assets/index-3f9a.js/", "/assets/index-3f9a.js", "text/javascript; charset=utf-8"},  // one trailing "/" removed
        {"/avatars/Abstract%20234.png", "/avatars/Abstract 234.png", "image/png"},
        {"/avatars/Abstract 234.png", "/avatars/Abstract 234.png", "image/png"},
        {"/docs", "/docs.html", "text/html; charset=utf-8"},
        {"/guide", "/guide/index.html", "text/html; charset=utf-8"},
        {"/favicon.ico?v=2", "/favicon.ico", "image/x-icon"},
        {"/../../etc/passwd", "/index.html", "text/html; charset=utf-8"},         // only the table is consulted
        {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html; charset=utf-8"},
        {"/assets/..\\..\\x", "/index.html", "text/html; charset=utf-8"},
        {"/index.html%00.png", "/index.html", "text/html; charset=utf-8"},
        {"/bad%zzescape", "/index.html", "text/html; charset=utf-8"},
    };
    auto table = sample().table();
    for (const auto& c : cases) {
        auto served = embedded::serve(table, c.request);
        EXPECT_EQ(served.status, 200) << c.request;
        EXPECT_EQ(served.contentType, c.type) << c.request;
        // Comparing with the named file's own bytes makes each fallback prove it served
        // /index.html, not just any 200 reply.
        const auto* file = table.find(c.file);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(served.body, *table.read(*file)) << c.request;
    }
}

// A table without /index.html has nothing to fall back on, so an unknown path gets 404 while a
// listed file is still served.
TEST(EmbeddedFiles, WithoutTheHostPageNothingIsServed) {
    TestTable t(std::vector<std::pair<std::string, std::string>>{{"/app.js", "x"}});
    EXPECT_EQ(embedded::serve(t.table(), "/missing").status, 404);
    EXPECT_EQ(embedded::serve(t.table(), "/app.js").status, 200);
}

// Matching ignores case, as /I.PNG shows. Only a dot in the last path segment counts, so
// /dir.v2/file has no extension.
TEST(EmbeddedFiles, ContentTypesByExtension) {
    struct Case { const char* path; const char* type; };
    const Case cases[] = {
        {"/a.css", "text/css; charset=utf-8"}, {"/a.json", "application/json"}, {"/f.ttf", "font/ttf"},
        {"/f.woff2", "font/woff2"},            {"/I.PNG", "image/png"},          {"/no-extension", "application/octet-stream"},
        {"/dir.v2/file", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(embedded::contentTypeFor(c.path), c.type) << c.path;
}

// Checks the table built into the binary. The named files must exist, and each path must be
// greater than the one before, which starts from an empty view and rules out duplicates. Every
// entry must also read back.
TEST(EmbeddedFiles, BuiltinTableIsSortedAndComplete) {
    auto table = embedded::builtinFiles();
    ASSERT_NE(table.find("/index.html"), nullptr);
    ASSERT_NE(table.find("/favicon.ico"), nullptr);
    ASSERT_NE(table.find("/favicon-active.ico"), nullptr);
    ASSERT_NE(table.find("/scrollbars.css"), nullptr);
    std::string_view previous;
    for (const auto& f : table.files()) {
        EXPECT_LT(previous, f.path);
        previous = f.path;
        ASSERT_TRUE(table.read(f).has_value()) << f.path;
    }
    auto index = table.read(*table.find("/index.html"));
    EXPECT_NE(index->find("<title>Quorvel</title>"), std::string::npos);
}

// A case is allowed only if both checks pass. An empty Origin stands for none, while the literal
// "null" and an https scheme are refused. A Host without a port or with another port fails.
TEST(LoopbackServer, AcceptsOnlyLoopbackHostsAndOwnOrigin) {
    struct Case { const char* host; const char* origin; bool allowed; };
    const Case cases[] = {
        {"127.0.0.1:4100", "", true},
        {"localhost:4100", "http://localhost:4100", true},
        {"127.0.0.1:4100", "http://127.0.0.1:4100", true},
        {"evil.example:4100", "", false},                // DNS rebinding
        {"127.0.0.1:4101", "", false},                   // another port
        {"127.0.0.1", "", false},
        {"", "", false},
        {"127.0.0.1:4100", "http://evil.example", false},  // a cross-site page
        {"127.0.0.1:4100", "null", false},
        {"127.0.0.1:4100", "https://127.0.0.1:4100", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serve::isAllowedHost(c.host, 4100) && serve::isAllowedOrigin(c.origin, 4100), c.allowed)
            << c.host << " " << c.origin;
}

// Twenty calls must give twenty distinct tokens, each 48 lowercase hex digits.
TEST(LoopbackServer, TokensAreFreshAndUrlSafe) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto t = serve::makeToken();
        EXPECT_EQ(t.size(), 48u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 20u);
}
