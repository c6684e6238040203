// The artifact operations of a signed-in account: the list (the sync engine's
// artifacts queue runs it), fetch with body, create, update with the versions
// the editor started from, delete, and the three pushed updates. It keeps the
// data key of every artifact it has opened or created.
//
// A relay call is tried again after a failure that may pass (no answer, a
// status other than the definitive ones), a few times with growing waits, so
// a screen waiting on it hears an answer instead of spinning forever; the
// list, which runs in a queue that retries by itself, is tried once.
#pragma once

#include "artifacts/records.hpp"
#include "async/backoff.hpp"
#include "formats/updates.hpp"
#include "net/api_socket.hpp"
#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvel::artifacts {

// A failure text meant for the user as it stands ("Artifact not found", ...).
class ArtifactError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServiceOptions {
    async::BackoffOptions backoff;  // the waits between attempts
    int attempts = 4;               // of a call the user waits on
    std::function<double()> now;    // ms since the epoch; empty: the system clock
};

// What the editor loaded: the fields it compares with and the versions it expects.
struct Base {
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<json::value> sessions;
    std::optional<json::value> draft;
    std::int64_t headerVersion = 0;
    std::optional<std::int64_t> bodyVersion;
};

enum class UpdateOutcome { saved, unchanged, conflict };

class ArtifactService : public std::enable_shared_from_this<ArtifactService> {
public:
    using EncryptionSource = std::function<std::shared_ptr<crypto::Encryption>()>;

    // `invalidateList` asks the queue for a fresh list (an update for an artifact not known here).
    static std::shared_ptr<ArtifactService> make(store::Store& store, net::ApiSocket& socket,
                                                   EncryptionSource encryption, std::function<void()> invalidateList,
                                                   ServiceOptions options = {});
    ArtifactService(const ArtifactService&) = delete;
    ArtifactService& operator=(const ArtifactService&) = delete;

    // Sign-out: later steps of running calls touch nothing.
    void stop();

    // The whole list into the store; throws "Failed to fetch artifacts: <status>".
    boost::asio::awaitable<void> fetchList();
    // The artifact with its body, stored; absent on any failure (one the relay no longer has leaves the store).
    boost::asio::awaitable<std::optional<json::object>> fetchWithBody(std::string id);
    // Returns the id, the same here and on the relay.
    boost::asio::awaitable<std::string> create(std::optional<std::string> title, std::optional<std::string> body,
                                               std::optional<json::value> sessions = std::nullopt,
                                               std::optional<json::value> draft = std::nullopt);
    // Writes the parts whose fields differ from `base`, expecting its versions.
    boost::asio::awaitable<UpdateOutcome> update(std::string id, std::optional<std::string> title,
                                                 std::optional<std::string> body, Base base);
    // One the relay no longer has counts as deleted.
    boost::asio::awaitable<void> remove(std::string id);

    // "new-artifact", "update-artifact", "delete-artifact".
    void handleUpdate(const formats::UpdateContainer& update);

    bool knowsKey(const std::string& id) const { return keys_.count(id) != 0; }

private:
    ArtifactService(store::Store& store, net::ApiSocket& socket, EncryptionSource encryption,
                    std::function<void()> invalidateList, ServiceOptions options);

    std::shared_ptr<crypto::Encryption> encryptionOrThrow() const;
    void alive() const;
    double now() const;
    void remember(const std::string& id, const crypto::Key& key);
    void put(json::object record);
    // One relay call; `what` names it in failure texts ("fetch artifact").
    // Returns the first answer that is a success or one of `definitive`.
    boost::asio::awaitable<net::HttpResponse> call(std::string path, std::string method, std::string body,
                                                   std::string what, std::vector<unsigned> definitive,
                                                   int attempts, bool* retried = nullptr);

    store::Store& store_;
    net::ApiSocket& socket_;
    EncryptionSource encryption_;
    std::function<void()> invalidateList_;
    ServiceOptions options_;
    std::map<std::string, crypto::Key, std::less<>> keys_;
    bool stopped_ = false;
};

}  // namespace quorvel::artifacts
