/*
 * Sends HTTP/1.1 requests over plain or TLS streams and keeps finished connections in a per-origin
 * idle pool inside a shared State, so a request in flight can outlive the client. request checks
 * the method and headers, builds the message, takes a pooled stream or opens a new one, and runs
 * exchange under a deadline set on the TCP layer. exchange records how far it got, so a reused
 * connection that failed before any response byte arrived is retried once on a fresh connection.
 * Afterwards the stream goes back to the pool only when the response allows keep-alive.
 */
#include "net/http_client.hpp"

#include "net/tls.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <map>

namespace quorvel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

struct HttpClient::State {
    Options options;
    struct Idle {
        std::unique_ptr<AnyStream> stream;
        Clock::time_point since;
    };
    std::map<std::string, std::vector<Idle>> idle;

    // Takes from the newest end and discards any entry idle for idleLifetime or longer on the way,
    // so an expired connection is dropped instead of reused. An unknown origin, or a list holding
    // only expired entries, gives null.
    std::unique_ptr<AnyStream> take(const std::string& origin) {
        auto it = idle.find(origin);
        if (it == idle.end()) return nullptr;
        auto& list = it->second;
        const auto now = Clock::now();
        while (!list.empty()) {
            auto entry = std::move(list.back());
            list.pop_back();
            if (now - entry.since < options.idleLifetime) return std::move(entry.stream);
        }
        return nullptr;
    }

    // When the origin already holds maxIdlePerOrigin connections, the oldest one, at the front, is
    // dropped first; with the default of 4, returning a fifth evicts the first.
    void giveBack(const std::string& origin, std::unique_ptr<AnyStream> stream) {
        auto& list = idle[origin];
        if (list.size() >= options.maxIdlePerOrigin) list.erase(list.begin());
        list.push_back({std::move(stream), Clock::now()});
    }
};

// Scans in the order the headers were received and compares byte by byte ignoring case, so a name
// of a different length never matches.
const std::string* HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (std::ranges::equal(key, name, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
            return &value;
    return nullptr;
}

HttpClient::HttpClient(asio::any_io_executor executor) : HttpClient(std::move(executor), Options{}) {}

// A null TLS context in the options is replaced by one from makeTlsContext before the options are
// stored, so every later connection and tlsContext() use that context.
HttpClient::HttpClient(asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
    if (!options.tls) options.tls = makeTlsContext();
    state_->options = std::move(options);
}

HttpClient::~HttpClient() = default;

// Only pooled connections are dropped; streams held by requests still running are not in the pool.
void HttpClient::closeIdle() { state_->idle.clear(); }

const std::shared_ptr<asio::ssl::context>& HttpClient::tlsContext() const { return state_->options.tls; }

namespace {

enum class Phase { writing, waiting, reading };

// phase is updated before each step so that a caller catching the error knows how far the exchange
// got. For HEAD the parser is told to skip the body that the headers may announce, and body_limit
// makes a larger body fail the read.
template <class Stream>
asio::awaitable<http::response<http::string_body>> exchange(Stream& stream, http::request<http::string_body>& req,
                                                            std::size_t maxBody, Phase& phase) {
    phase = Phase::writing;
    co_await http::async_write(stream, req, use_awaitable);
    phase = Phase::waiting;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxBody);
    if (req.method() == http::verb::head) parser.skip(true);
    try {
        co_await http::async_read_header(stream, buffer, parser, use_awaitable);
    } catch (const boost::system::system_error&) {
        // Header bytes already buffered mean the server did answer, so such a failure is not
        // treated as a stale connection.
        if (buffer.size() > 0) phase = Phase::reading;
        throw;
    }
    phase = Phase::reading;
    // A response without a body can already be complete after the header has been read.
    if (!parser.is_done()) co_await http::async_read(stream, buffer, parser, use_awaitable);
    co_return parser.release();
}

// A kept-alive connection the server has meanwhile closed fails this way before
// it produced a byte; such a request is sent once more on a fresh connection.
bool isStale(const boost::system::error_code& ec, Phase phase) {
    if (phase == Phase::reading) return false;
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

}  // namespace

asio::awaitable<HttpResponse> HttpClient::request(HttpRequest request) {
    auto state = state_;  // keeps the pool alive if the client goes away meanwhile
    auto executor = executor_;
    const auto url = parseHttpUrl(request.url);
    // Outside values end up in headers (tokens): a line break would smuggle in more.
    const auto clean = [](std::string_view s) { return s.find_first_of("\r\n", 0) == std::string_view::npos && s.find('\0') == std::string_view::npos; };
    const bool headersClean = std::all_of(request.headers.begin(), request.headers.end(), [&](const auto& h) {
        return !h.first.empty() && clean(h.first) && clean(h.second);
    });
    // Rejects an unparsable URL, an empty method, a method containing a space, CR, LF or NUL, and
    // any header with an empty name or a CR, LF or NUL in name or value, all before anything is
    // sent.
    if (!url || request.method.empty() || !clean(request.method) || request.method.find(' ') != std::string::npos || !headersClean)
        throw boost::system::system_error(asio::error::invalid_argument, "invalid request");

    http::request<http::string_body> msg;
    const auto verb = http::string_to_verb(request.method);
    // An unrecognised method is sent as its own text rather than refused.
    if (verb == http::verb::unknown) msg.method_string(request.method);
    else msg.method(verb);
    msg.target(url->target);
    msg.version(11);
    msg.set(http::field::host, url->hostHeader());
    for (auto& [name, value] : request.headers) msg.set(name, value);
    msg.body() = std::move(request.body);
    // Content-Length is set for any non-empty body, and for POST, PUT and PATCH even when the body
    // is empty, in which case it is 0.
    if (!msg.body().empty() || verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch)
        msg.prepare_payload();
    msg.keep_alive(true);

    const auto origin = url->origin();
    // Only the first attempt takes a pooled stream and only a pooled stream's failure continues
    // the loop, so there are at most two attempts and an error on a fresh connection always
    // propagates.
    for (int attempt = 0;; ++attempt) {
        auto stream = attempt == 0 ? state->take(origin) : nullptr;
        const bool reused = stream != nullptr;
        if (!stream)
            stream = std::make_unique<AnyStream>(co_await openStream(executor, *url, state->options.tls.get(), request.timeout));
        // The deadline is set on the TCP layer for the exchange itself, after any connecting done
        // by openStream.
        stream->tcp().expires_after(request.timeout);
        Phase phase = Phase::writing;
        try {
            http::response<http::string_body> res;
            if (auto* plain = std::get_if<0>(&stream->stream))
                res = co_await exchange(**plain, msg, state->options.maxBodyBytes, phase);
            else
                res = co_await exchange(*std::get<1>(stream->stream), msg, state->options.maxBodyBytes, phase);
            // The deadline is cleared before the stream can return to the pool, so an idle
            // connection carries no pending expiry.
            stream->tcp().expires_never();
            HttpResponse out;
            out.status = res.result_int();
            for (const auto& field : res) out.headers.emplace_back(field.name_string(), field.value());
            out.body = std::move(res.body());
            // The stream is pooled only if the server keeps the connection alive and the body did
            // not end by closing; otherwise it is dropped here.
            if (res.keep_alive() && res.need_eof() == false) state->giveBack(origin, std::move(stream));
            co_return out;
        } catch (const boost::system::system_error& e) {
            if (reused && isStale(e.code(), phase)) continue;
            throw;
        }
    }
}

}  // namespace quorvel::net
