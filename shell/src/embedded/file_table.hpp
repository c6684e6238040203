// The web UI's files, stored Brotli-compressed inside the executable and
// decompressed only when asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::embedded {

struct EmbeddedFile {
    std::string_view path;  // absolute from the build root: "/index.html"
    std::uint32_t offset;
    std::uint32_t size;          // compressed
    std::uint32_t originalSize;  // decompressed
};

class FileTable {
public:
    FileTable() = default;
    template <std::size_t N>
    FileTable(const EmbeddedFile (&files)[N], const unsigned char* blob) : files_(files, N), blob_(blob) {}
    FileTable(std::span<const EmbeddedFile> files, const unsigned char* blob) : files_(files), blob_(blob) {}

    const EmbeddedFile* find(std::string_view path) const;
    // The file's bytes; nullopt if the stored data is damaged.
    std::optional<std::string> read(const EmbeddedFile& file) const;
    std::span<const EmbeddedFile> files() const { return files_; }

private:
    std::span<const EmbeddedFile> files_;  // sorted by path
    const unsigned char* blob_ = nullptr;
};

// The table compiled into this executable.
FileTable builtinFiles();

// Maps a request path to the key of the file to serve. Single-page routes fall
// back to the host page. Only ever consults `exists`, never the file system.
std::optional<std::string> resolvePath(std::string_view requestPath,
                                       const std::function<bool(std::string_view)>& exists);

std::string_view contentTypeFor(std::string_view path);

// Percent-decoding that leaves malformed escapes as they are.
std::string percentDecode(std::string_view in);

// Sent with every file by both hosts. Scripts, styles, fonts and connections
// stay on the app's origin (in browser mode 'self' also covers the bridge's
// WebSocket); inline styles remain because the views position by style
// attributes. Agent output can therefore neither run script nor reach out.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

struct Served {
    int status;  // 200 or 404
    std::string contentType;
    std::string body;
};
// Resolves and reads in one step, as both hosts serve.
Served serve(const FileTable& table, std::string_view requestPath);

}  // namespace quorvel::embedded
