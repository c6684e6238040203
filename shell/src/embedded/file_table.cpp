/*
 * Serves the web UI's embedded files. `serve` first turns a request path into a table key with
 * `resolvePath`, whose existence check is `FileTable::find`. `find` is a binary search over the
 * path-sorted entries. `read` then decompresses that entry's Brotli bytes out of the shared blob,
 * and `contentTypeFor` picks the header from the key's extension. A path with no usable key yields
 * 404, and a stored entry that fails to decompress to its recorded size yields 500.
 * `percentDecode` runs inside `resolvePath`, after the query is cut off and before any candidate
 * is tried.
 */
#include "embedded/file_table.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace quorvel::embedded {

// `lower_bound` relies on `files_` being sorted by path and returns the first entry not less than
// `path`. The equality check then rejects a neighbour, so "/app.js" never matches "/app.json".
const EmbeddedFile* FileTable::find(std::string_view path) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    return it != files_.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> FileTable::read(const EmbeddedFile& file) const {
    // The buffer is sized to the recorded original size, so the decoder cannot write past it. A
    // result shorter than recorded counts as damage too.
    std::string out(file.originalSize, '\0');
    size_t outSize = out.size();
    auto result = BrotliDecoderDecompress(file.size, blob_ + file.offset, &outSize,
                                          reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || outSize != file.originalSize) return std::nullopt;
    return out;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A '%' needs two characters after it. A trailing "%4" or a non-hex "%zz" is copied
        // unchanged. For example "%41" gives 4*16+1 = 65, the byte 'A'.
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

std::optional<std::string> resolvePath(std::string_view requestPath,
                                       const std::function<bool(std::string_view)>& exists) {
    // Query and fragment never name a file.
    requestPath = requestPath.substr(0, requestPath.find_first_of("?#"));
    // Only one trailing slash is dropped. So "/docs/" tries "/docs", "/docs.html" and
    // "/docs/index.html", and "/" becomes empty.
    if (!requestPath.empty() && requestPath.back() == '/') requestPath.remove_suffix(1);
    // Decoding happens after the query was cut, so an encoded "%3F" stays part of the file name.
    std::string path = percentDecode(requestPath);
    if (path.empty()) path = "/index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');
    // Candidates are tried in this order: exact name, name with ".html", directory index, then the
    // host page. An unknown route like "/settings" therefore ends at "/index.html", and nullopt
    // comes back only when even that is absent.
    for (std::string candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")})
        if (exists(candidate)) return candidate;
    return std::nullopt;
}

std::string_view contentTypeFor(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".ttf", "font/ttf"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
    };
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory. So "/v1.2/readme" has no extension and
    // gets the generic type.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
    std::string ext(path.substr(dot));
    // Lower-casing lets "/APP.JS" match ".js".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (auto& [e, type] : kTypes)
        if (e == ext) return type;
    return "application/octet-stream";
}

Served serve(const FileTable& table, std::string_view requestPath) {
    auto key = resolvePath(requestPath, [&](std::string_view p) { return table.find(p) != nullptr; });
    if (!key) return {404, "text/plain; charset=utf-8", "Not found"};
    // `resolvePath` only returns keys that `find` accepted, so this lookup cannot be null.
    const EmbeddedFile* file = table.find(*key);
    auto body = table.read(*file);
    if (!body) return {500, "text/plain; charset=utf-8", "Damaged embedded file"};
    return {200, std::string(contentTypeFor(*key)), std::move(*body)};
}

}  // namespace quorvel::embedded
