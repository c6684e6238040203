// `apiSocket`: the account's one realtime connection to the relay server. It
// pushes updates and ephemeral events to registered handlers, carries the
// end-to-end encrypted remote calls to sessions and machines, and makes the
// authenticated HTTP requests of the message endpoints.
#pragma once

#include "net/http_client.hpp"
#include "net/socketio_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::net {

enum class SocketStatus { disconnected, connecting, connected, error };
std::string_view toString(SocketStatus status);  // "disconnected", "connecting", ...

// A failure whose text is the socket's own ("Socket not connected", "RPC call failed", ...).
class SocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The encryptor of one session or machine, as the remote calls need it. The
// crypto layer implements it; the socket only moves the envelopes.
class RecordEncryption {
public:
    virtual ~RecordEncryption() = default;
    // `data` as compact JSON, enveloped, as base64.
    virtual std::string encryptRaw(const boost::json::value& data) = 0;
    // The JSON value inside an envelope; nullopt when it cannot be decrypted.
    virtual std::optional<boost::json::value> decryptRaw(std::string_view envelope) = 0;
};

// The account's encryption root, looked up by record id. Null: not known.
class EncryptionLookup {
public:
    virtual ~EncryptionLookup() = default;
    virtual std::shared_ptr<RecordEncryption> sessionEncryption(std::string_view sessionId) = 0;
    virtual std::shared_ptr<RecordEncryption> machineEncryption(std::string_view machineId) = 0;
};

struct ApiSocketConfig {
    std::string endpoint;  // server base URL
    std::string token;     // bearer token
};

class ApiSocket {
public:
    // Transport settings; the defaults are the product's.
    struct Options {
        std::string path = "/v1/updates";
        std::chrono::milliseconds reconnectionDelay{1000};
        std::chrono::milliseconds reconnectionDelayMax{5000};
        double randomizationFactor = 0.5;
        std::chrono::milliseconds timeout{20'000};
        std::shared_ptr<boost::asio::ssl::context> tls;  // null: the system's trust store
    };
    using Unsubscribe = std::function<void()>;
    using MessageHandler = std::function<void(const boost::json::value& data)>;
    using StatusListener = std::function<void(SocketStatus)>;
    // The stored credentials' token, read at each `request`; nullopt when signed out.
    using CredentialsSource = std::function<std::optional<std::string>()>;
    // Checks an incoming event's payload before its handler sees it: returns the
    // value to hand on (possibly trimmed) or nullopt to drop the event silently.
    using IncomingValidator =
        std::function<std::optional<boost::json::value>(std::string_view event, const boost::json::value& data)>;

    explicit ApiSocket(boost::asio::any_io_executor executor);
    ApiSocket(boost::asio::any_io_executor executor, Options options);
    ~ApiSocket();
    ApiSocket(const ApiSocket&) = delete;
    ApiSocket& operator=(const ApiSocket&) = delete;

    void initialize(ApiSocketConfig config, std::shared_ptr<EncryptionLookup> encryption);
    void connect();
    void disconnect();
    // Disconnects and forgets the configuration and the encryption (sign-out);
    // a later `initialize` starts afresh.
    void reset();
    void updateToken(const std::string& token);

    Unsubscribe onMessage(const std::string& event, MessageHandler handler);
    void offMessage(const std::string& event);
    Unsubscribe onStatusChange(StatusListener listener);
    Unsubscribe onReconnected(std::function<void()> listener);

    // Emits without acknowledgement; false when there is no connection object.
    bool send(const std::string& event, boost::json::value data);
    // The acknowledgement's first argument (null when it has none).
    boost::asio::awaitable<boost::json::value> emitWithAck(std::string event, boost::json::value data);
    boost::asio::awaitable<boost::json::value> sessionRPC(std::string sessionId, std::string method,
                                                          boost::json::value params);
    boost::asio::awaitable<boost::json::value> machineRPC(std::string machineId, std::string method,
                                                          boost::json::value params);
    // endpoint + path with the caller's method, headers (over a default bearer
    // header from the stored credentials), body and time-out; `options.url` is ignored.
    boost::asio::awaitable<HttpResponse> request(std::string path, HttpRequest options = {});

    // The encryption of a session or machine as the remote calls use it; null when none is known.
    std::shared_ptr<RecordEncryption> sessionEncryption(std::string_view sessionId) const {
        return encryption_ ? encryption_->sessionEncryption(sessionId) : nullptr;
    }
    std::shared_ptr<RecordEncryption> machineEncryption(std::string_view machineId) const {
        return encryption_ ? encryption_->machineEncryption(machineId) : nullptr;
    }

    void setCredentialsSource(CredentialsSource source) { credentials_ = std::move(source); }
    // The seam where update and event validation plugs in.
    void setIncomingValidator(IncomingValidator validator) { validator_ = std::move(validator); }

    SocketStatus status() const { return status_; }
    bool hasConnection() const { return client_ != nullptr; }
    std::string_view transport() const { return client_ ? client_->transport() : std::string_view{}; }

private:
    struct Listeners;

    void setStatus(SocketStatus status);
    void dispatch(const std::string& event, boost::json::array& args);
    boost::asio::awaitable<boost::json::value> rpc(std::shared_ptr<RecordEncryption> encryption, std::string target,
                                                   std::string method, boost::json::value params);

    boost::asio::any_io_executor executor_;
    Options options_;
    std::optional<ApiSocketConfig> config_;
    std::shared_ptr<EncryptionLookup> encryption_;
    std::shared_ptr<SocketIoClient> client_;
    SocketStatus status_ = SocketStatus::disconnected;
    std::shared_ptr<Listeners> listeners_;
    CredentialsSource credentials_;
    IncomingValidator validator_;
    HttpClient http_;
};

}  // namespace quorvel::net
