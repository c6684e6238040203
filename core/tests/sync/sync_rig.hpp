// One signed-in client for the sync tests: device state, store, realtime socket
// and engine on the test's event loop, talking to a testbed relay.
#pragma once

#include "auth/token_storage.hpp"
#include "messages/normalize.hpp"
#include "net/api_socket.hpp"
#include "net/http_client.hpp"
#include "net/loop.hpp"
#include "device/device_state.hpp"
#include "store/store.hpp"
#include "sync/engine.hpp"
#include "sync/testbed_account.hpp"
#include "temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quorvel::test {

namespace json = boost::json;
using namespace std::chrono_literals;

// Quick retries: faults in the tests should cost milliseconds, not seconds.
inline async::BackoffOptions fastRetries() {
    async::BackoffOptions o;
    o.minDelay = 20ms;
    o.maxDelay = 200ms;
    o.maxFailureCount = 10;
    return o;
}

class SyncRig {
public:
    // `dataDir`: the device's data folder, for a client that starts again where
    // an earlier one stopped; empty: a private one.
    SyncRig(boost::asio::io_context& io, std::string endpoint, sync::SyncOptions options = {}, sync::SyncHooks hooks = {},
            std::string dataDir = {})
        : io_(io),
          dataDir_(dataDir.empty() ? dir_.path() : std::move(dataDir)),
          state_(io.get_executor(), device::DeviceState::Options{dataDir_, std::make_shared<auth::FakeCredentialStore>()},
                 [](std::string_view, json::value) {}),
          socket_(io.get_executor()) {
        await(io, state_.start());
        store::Store::Options so;
        so.executor = io.get_executor();
        so.persistence = &state_.persistence();
        store_ = std::make_unique<store::Store>(std::move(so));
        options.endpoint = std::move(endpoint);
        if (options.backoff.maxFailureCount == 50) options.backoff = fastRetries();
        engine_ = sync::SyncEngine::create(io.get_executor(), *store_, state_, socket_, std::move(options), std::move(hooks));
    }
    ~SyncRig() {
        engine_->stop();
        socket_.reset();
        runFor(io_, 20ms);  // let cancelled work unwind while everything still exists
    }

    void signIn(const auth::AuthCredentials& credentials, bool create = true) {
        await(io_, state_.signIn(credentials));
        if (create)
            await(io_, engine_->syncCreate(credentials), 30s);
        else
            await(io_, engine_->syncRestore(credentials), 30s);
    }

    sync::SyncEngine& engine() { return *engine_; }
    store::Store& store() { return *store_; }
    device::DeviceState& state() { return state_; }
    net::ApiSocket& socket() { return socket_; }

private:
    boost::asio::io_context& io_;
    TempDir dir_;
    std::string dataDir_;
    device::DeviceState state_;
    net::ApiSocket socket_;
    std::unique_ptr<store::Store> store_;
    std::shared_ptr<sync::SyncEngine> engine_;
};

// What the relay holds for one session, read directly.
struct RelayMessage {
    std::string id;
    std::int64_t seq = 0;
    std::optional<std::string> localId;
    std::string content;  // the encrypted text
    double createdAt = 0;
};

inline json::value relayGet(boost::asio::io_context& io, const std::string& url, const std::string& token) {
    net::HttpClient http(io.get_executor());
    net::HttpRequest r;
    r.url = url;
    r.headers.emplace_back("Authorization", "Bearer " + token);
    auto response = await(io, http.request(r));
    if (response.status != 200) throw std::runtime_error("relay answered " + std::to_string(response.status));
    return json::parse(response.body);
}

inline void relayFault(boost::asio::io_context& io, const std::string& adminUrl, json::object fault) {
    net::HttpClient http(io.get_executor());
    net::HttpRequest r;
    r.method = "POST";
    r.url = adminUrl + "/faults";
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = json::serialize(fault);
    auto response = await(io, http.request(r));
    if (response.status >= 300) throw std::runtime_error("fault refused: " + response.body);
}

inline std::vector<std::string> relaySessionIds(boost::asio::io_context& io, const std::string& url,
                                                const std::string& token) {
    std::vector<std::string> ids;
    const auto answer = relayGet(io, url + "/v1/sessions", token);
    for (const auto& s : answer.at("sessions").as_array())
        ids.emplace_back(s.at("id").as_string());
    return ids;
}

inline std::vector<RelayMessage> relayMessages(boost::asio::io_context& io, const std::string& url,
                                               const std::string& token, const std::string& sessionId) {
    std::vector<RelayMessage> out;
    std::int64_t after = 0;
    for (;;) {
        auto page = relayGet(io, url + "/v3/sessions/" + sessionId + "/messages?after_seq=" + std::to_string(after) +
                                     "&limit=500",
                             token);
        for (const auto& m : page.at("messages").as_array()) {
            RelayMessage r;
            r.id = std::string(m.at("id").as_string());
            r.seq = m.at("seq").to_number<std::int64_t>();
            if (const auto* l = m.as_object().if_contains("localId"); l && l->is_string()) r.localId = std::string(l->as_string());
            r.content = std::string(m.at("content").at("c").as_string());
            r.createdAt = m.at("createdAt").to_number<double>();
            after = std::max(after, r.seq);
            out.push_back(std::move(r));
        }
        if (!page.at("hasMore").as_bool()) break;
    }
    return out;
}

// A comparable digest of a conversation: kind, text and tool name and state of
// every displayed message, sorted (display ids are random per client, and
// messages written in the same millisecond keep their arrival order, which a
// streaming client and a fresh one see differently).
inline std::vector<std::string> conversationDigest(const store::SessionMessages::List& list) {
    std::vector<std::string> out;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const auto& m = **it;
        std::string line = std::to_string(static_cast<int>(m.kind)) + "|" + m.text;
        if (m.tool) line += "|" + m.tool->name + "|" + std::string(messages::toString(m.tool->state));
        line += "|children=" + std::to_string(m.children.size());
        out.push_back(std::move(line));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace quorvel::test
