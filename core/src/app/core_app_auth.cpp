// Bridge methods for the relay server choice and the account: creation,
// restore, linking by QR, approving terminals and devices, the backup form.
// The account secret crosses the bridge only in `auth.backupKey`, which the
// page calls on an explicit reveal; secrets and tokens are never logged.
#include "app/core_app.hpp"

#include "app/call_params.hpp"

#include "auth/auth_api.hpp"
#include "auth/backup_key.hpp"
#include "auth/links.hpp"
#include "auth/token.hpp"
#include "crypto/encryption.hpp"
#include "crypto/envelopes.hpp"
#include "crypto/primitives.hpp"
#include "encoding/base64.hpp"
#include "log/dev_log.hpp"
#include "server/greeting.hpp"
#include "server/server_config.hpp"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <sodium.h>

#include <functional>
#include <map>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::BridgeError;
using bridge::Call;

namespace {

// openLink refuses any incoming link longer than this before it parses it.
constexpr std::size_t kMaxLinkLength = 512;

// Credentials keep the secret as base64url text. The create, restore and link paths all store it
// through this one encoding.
std::string base64url(std::span<const std::uint8_t> bytes) {
    return encoding::encodeBase64(bytes, encoding::Base64Variant::Base64Url);
}

// Frees the account secret's text once the call is done with it.
struct WipeOnExit {
    // Refers to a string owned by the caller. Each guard is declared after its string in the same
    // scope, so the string outlives the guard.
    std::string& text;
    // sodium_memzero overwrites the contents in a way the compiler may not drop as a dead store.
    // The string keeps its length; only its bytes become zero.
    ~WipeOnExit() { sodium_memzero(text.data(), text.size()); }
};

// Rejects spaces, control characters and DEL. Where char is signed, bytes above 0x7F are negative
// and are rejected by the same comparison.
bool isPrintableAscii(std::string_view text) {
    for (char c : text)
        if (c <= ' ' || c == 0x7F) return false;
    return true;
}

}  // namespace

// Device-link requests this device is waiting on, each owned by the page that
// started it: a page that goes away (the screen left, a reload) ends its waits.
struct CoreApp::LinkWaits {
    // One wait holds four things: the page that started it; the key pair whose public half is in
    // the link URL; the cancellation shared with a running auth.linkWait; and whether
    // auth.linkWait has already been called for it.
    struct Entry {
        bridge::ClientId client = 0;
        crypto::BoxKeyPair keys;
        std::shared_ptr<auth::LinkWaitCancellation> cancellation;
        bool waiting = false;
    };
    // Keyed by the id auth.linkStart returns. std::less<> allows lookups by a string_view without
    // building a string.
    std::map<std::string, Entry, std::less<>> entries;

    // Uses the iterator returned by erase so the loop stays valid. Each cancelled entry's running
    // auth.linkWait then sees cancelled() and answers "cancelled".
    void cancelFor(bridge::ClientId client) {
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->second.client == client) {
                it->second.cancellation->cancel();
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// Pages see "signed in" only once sync has started; a failed start leaves this run signed out.
asio::awaitable<void> CoreApp::login(auth::AuthCredentials credentials) {
    co_await state_.signIn(credentials);
    // The exception is kept and handled after the catch block. stopSync and abandonSignIn run
    // first, and then the original error is rethrown to the caller unchanged.
    std::exception_ptr failed;
    try {
        co_await startSync(std::move(credentials), /*create=*/true);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        stopSync();
        state_.abandonSignIn();
        std::rethrow_exception(failed);
    }
    // Reached only when startSync returned normally.
    state_.announceSignedIn();
}

void CoreApp::onHello(bridge::ClientId client) {
    // Records pages that finished hello so openLink knows which pages can receive links. The
    // disconnect handler removes them again.
    greetedClients_.insert(client);
    if (!pendingTerminalLink_) return;
    // After the hello reply, so the page has its state before it navigates.
    asio::post(bridge_.executor(), [this, client, url = std::move(*pendingTerminalLink_)] {
        bridge_.publishTo(client, "auth.terminalLink", json::object{{"url", url}});
    });
    pendingTerminalLink_.reset();
}

void CoreApp::openLink(std::string url) {
    // Three checks in order: length at most 512, printable ASCII, and key text after the
    // terminal-link prefix. A link that fails them is only logged as ignored, and its text is not
    // logged.
    if (url.size() > kMaxLinkLength || !isPrintableAscii(url) || !auth::linkKeyText(url, auth::kTerminalLinkPrefix)) {
        log::devLog().append("links: ignored a link that is not a terminal link");
        return;
    }
    log::devLog().append("links: terminal link received");
    // With no greeted page the link is buffered. A later link replaces an earlier one that is
    // still waiting.
    if (greetedClients_.empty()) {
        pendingTerminalLink_ = std::move(url);
        return;
    }
    // Once pages have greeted, every one of them receives the link.
    for (auto client : greetedClients_) bridge_.publishTo(client, "auth.terminalLink", json::object{{"url", url}});
}

asio::awaitable<void> CoreApp::restoreAccount(std::string text) {
    // Declared first, so the typed text is wiped on every exit, including the throws below.
    WipeOnExit wipeText{text};
    // Empty or whitespace-only input gets its own message before any parsing.
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
        throw BridgeError("Please enter a secret key", true);
    try {
        std::string normalized = auth::normalizeSecretKey(text);
        WipeOnExit wipeNormalized{normalized};
        crypto::Key secret = crypto::decodeAccountSecret(normalized);
        // Uses the server URL stored at the time of the call.
        auth::AuthEndpoint where{http_.get(), server::getServerUrl(state_.persistence())};
        std::string token = co_await auth::authGetToken(std::move(where), secret);
        // Stored in the canonical form, whatever padding the typed text had.
        auth::AuthCredentials credentials{std::move(token), base64url(secret.bytes())};
        co_await login(std::move(credentials));
        log::devLog().append("auth: account restored");
    } catch (const std::exception& e) {
        log::devLog().append(std::string("auth: restore failed: ") + e.what());
        throw BridgeError("Invalid secret key. Please check and try again.", true);
    }
}

void CoreApp::registerAuthMethods() {
    // Shared so the disconnect handler and running auth.linkWait calls keep the table alive
    // through their own copies.
    linkWaits_ = std::make_shared<LinkWaits>();
    bridge_.onDisconnect([this, waits = linkWaits_](bridge::ClientId client) {
        waits->cancelFor(client);
        // A page that goes away also stops receiving terminal links.
        greetedClients_.erase(client);
    });

    // Built on each call, so a server chosen through server.set applies to every later call.
    auto endpoint = [this] {
        return auth::AuthEndpoint{http_.get(), server::getServerUrl(state_.persistence())};
    };
    auto serverState = [this] {
        auto& store = state_.persistence().store();
        return json::object{{"url", server::getServerUrl(store)},
                            {"defaultUrl", server::defaultServerUrl()},
                            {"isCustom", server::isUsingCustomServer(store)},
                            {"info", server::toJson(server::getServerInfo(store))}};
    };
    // The account calls make sense only without an account on this device;
    // replacing stored credentials would lose a secret that may not be backed up.
    auto requireSignedOut = [this] {
        // Any status other than SignedOut is refused, whatever state the device is in.
        if (state_.authStatus() != device::AuthStatus::SignedOut)
            throw BridgeError("This device already has an account; sign out first");
    };
    // Awaits the stored credentials. When there are none, `failure` is thrown as a user-facing
    // message.
    auto requireCredentials = [this](const char* failure) -> asio::awaitable<auth::AuthCredentials> {
        auto credentials = co_await state_.credentials();
        if (!credentials) throw BridgeError(failure, true);
        co_return std::move(*credentials);
    };

    bridge_.on("server.get", [this, serverState](Call&) -> asio::awaitable<json::value> {
        // Awaited before the store is read, as in the other handlers that touch persistence.
        co_await state_.start();
        co_return serverState();
    });
    bridge_.on("server.validate", [](Call& call) -> asio::awaitable<json::value> {
        // Only validates the URL; nothing is stored.
        auto result = server::validateServerUrl(stringParam(call, "url"));
        json::object out{{"valid", result.valid}};
        if (!result.valid) out["error"] = result.error;
        co_return out;
    });
    bridge_.on("server.checkGreeting", [this](Call& call) -> asio::awaitable<json::value> {
        std::string url = stringParam(call, "url");
        // Contacts the given URL, not the stored one, so a server can be checked before it is
        // chosen.
        auto result = co_await server::checkGreeting(*http_, std::move(url));
        json::object out{{"ok", result.ok}};
        if (!result.ok) out["error"] = result.error;
        co_return out;
    });
    bridge_.on("server.set", [this, serverState](Call& call) -> asio::awaitable<json::value> {
        co_await state_.start();
        const auto url = optionalStringParam(call, "url");
        std::optional<std::string_view> value;
        // `value` views into `url`, which lives until the handler ends.
        if (url) value = std::string_view(*url);
        // What is stored is what every call will use: only a URL that validates.
        if (value && value->find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) {
            auto check = server::validateServerUrl(*value);
            if (!check.valid) throw BridgeError(check.error, true);
        }
        try {
            server::setServerUrl(state_.persistence().store(), value);
        } catch (const persistence::StoreError& e) {
            // Store failures become user-facing errors, and the server state is not returned.
            throw BridgeError(e.what(), true);
        }
        co_return serverState();
    });

    bridge_.on("auth.createAccount", [this, endpoint, requireSignedOut](Call&) -> asio::awaitable<json::value> {
        co_await state_.start();
        // Called after start so the auth status has been loaded. A refusal is thrown as an error
        // because it is outside the try.
        requireSignedOut();
        // Any failure leaves the welcome screen as it is.
        try {
            // A fresh random account secret; the server issues a token for it.
            crypto::Key secret = crypto::randomKey();
            auto where = endpoint();
            std::string token = co_await auth::authGetToken(std::move(where), secret);
            auth::AuthCredentials credentials{std::move(token), base64url(secret.bytes())};
            co_await login(std::move(credentials));
            log::devLog().append("auth: account created");
            co_return json::object{{"signedIn", true}};
        } catch (const std::exception& e) {
            // Failures are only logged. The page gets {"signedIn": false}, not an error.
            log::devLog().append(std::string("auth: account creation failed: ") + e.what());
        }
        co_return json::object{{"signedIn", false}};
    });

    bridge_.on("auth.restore", [this, requireSignedOut](Call& call) -> asio::awaitable<json::value> {
        co_await state_.start();
        requireSignedOut();
        // restoreAccount takes the text by value and wipes that copy on exit.
        co_await restoreAccount(stringParam(call, "text"));
        co_return json::object{};
    });

    bridge_.on("auth.linkStart", [this, endpoint, requireSignedOut](Call& call) -> asio::awaitable<json::value> {
        co_await state_.start();
        requireSignedOut();
        // A new key pair for each request. Its public key goes into the link, and the pair is kept
        // to await the other device's answer.
        auto keys = auth::generateAuthKeyPair();
        auto where = endpoint();
        // When the server refuses the start, nothing is stored and no link id is handed out.
        if (!co_await auth::authQRStart(std::move(where), keys)) throw BridgeError("Authentication failed", true);
        std::string id = crypto::randomUUID();
        std::string url = auth::makeAccountLink(keys.publicKey);
        // The entry belongs to the calling page, so that page's disconnect cancels it.
        linkWaits_->entries[id] = {call.client, keys, std::make_shared<auth::LinkWaitCancellation>(bridge_.executor())};
        co_return json::object{{"linkId", id}, {"url", url}};
    });

    bridge_.on("auth.linkWait", [this, endpoint](Call& call) -> asio::awaitable<json::value> {
        std::string id = stringParam(call, "linkId");
        auto waits = linkWaits_;
        auto it = waits->entries.find(id);
        if (it == waits->entries.end()) throw BridgeError("Unknown link request");
        // A second wait on the same id is refused, so only one coroutine ever awaits an entry.
        if (it->second.waiting) throw BridgeError("The link request is already being waited on");
        it->second.waiting = true;
        // Copies are taken before suspending, because auth.linkCancel or a disconnect may erase
        // the entry while authQRWait runs.
        auto keys = it->second.keys;
        auto cancellation = it->second.cancellation;
        auto client = it->second.client;
        auto where = endpoint();
        // Progress goes only to the page that started the link, with the attempt number the wait
        // reports.
        std::function<void(int)> progress = [this, id, client](int attempt) {
            bridge_.publishTo(client, "auth.linkProgress", json::object{{"linkId", id}, {"attempt", attempt}});
        };
        auto result = co_await auth::authQRWait(std::move(where), keys, std::move(progress), *cancellation);
        // Erasing by key does nothing when a cancel already removed the entry.
        waits->entries.erase(id);
        // Checked before the result, so a cancelled wait answers as cancelled rather than as
        // failed.
        if (cancellation->cancelled()) co_return json::object{{"signedIn", false}, {"cancelled", true}};
        if (!result) throw BridgeError("Authentication failed", true);
        try {
            auth::AuthCredentials credentials{std::move(result->token), base64url(result->secret.bytes())};
            co_await login(std::move(credentials));
        } catch (const auth::CredentialsError& e) {
            throw BridgeError(e.what(), true);
        }
        log::devLog().append("auth: device linked to an account");
        co_return json::object{{"signedIn", true}, {"cancelled", false}};
    });

    bridge_.on("auth.linkCancel", [this](Call& call) -> asio::awaitable<json::value> {
        std::string id = stringParam(call, "linkId");
        auto it = linkWaits_->entries.find(id);
        // An unknown or already finished id still answers an empty object, so cancelling twice
        // does no harm.
        if (it != linkWaits_->entries.end()) {
            it->second.cancellation->cancel();
            linkWaits_->entries.erase(it);
        }
        co_return json::object{};
    });

    // Approves the device behind a link: a text without the link's prefix is
    // "Invalid authentication URL"; anything else that goes wrong is `failure`.
    // By value: a coroutine's reference parameters may dangle once it suspends (the key copy is wiped too).
    using Send = std::function<asio::awaitable<void>(auth::AuthEndpoint, std::string token, crypto::Key secret,
                                                     crypto::PublicKey key)>;
    auto approveLink = [endpoint, requireCredentials](Call& call, std::string_view prefix, const char* failure,
                                                      std::string what, Send send) -> asio::awaitable<json::value> {
        std::string url = stringParam(call, "url");
        auto keyText = auth::linkKeyText(url, prefix);
        // Text without the expected prefix and a key that does not decode get different messages.
        if (!keyText) throw BridgeError("Invalid authentication URL", true);
        auto key = auth::decodeLinkKey(*keyText);
        if (!key) throw BridgeError(failure, true);
        auto credentials = co_await requireCredentials(failure);
        // Wipes the stored secret text on every exit from here on, including the throws.
        WipeOnExit wipe{credentials.secret};
        try {
            crypto::Key secret = crypto::decodeAccountSecret(credentials.secret);
            // The awaitable is named and awaited inside the try, so a failure from `send` becomes
            // `failure` and is logged with `what`.
            auto sending = send(endpoint(), credentials.token, secret, *key);
            co_await std::move(sending);
        } catch (const std::exception& e) {
            log::devLog().append("auth: " + what + " failed: " + e.what());
            throw BridgeError(failure, true);
        }
        log::devLog().append("auth: " + what + " done");
        co_return json::object{};
    };

    bridge_.on("auth.approveTerminal", [approveLink](Call& call) -> asio::awaitable<json::value> {
        auto approval = approveLink(
            call, auth::kTerminalLinkPrefix, "Failed to connect terminal", "terminal approval",
            [](auth::AuthEndpoint where, std::string token, crypto::Key secret,
               crypto::PublicKey key) -> asio::awaitable<void> {
                // A terminal gets two responses, v1 and v2, built from the secret, the content
                // data key and the terminal's public key.
                auto encryption = crypto::Encryption::create(secret);
                auto responses = auth::terminalResponses(secret, encryption.contentDataKey(), key);
                co_await auth::authApprove(std::move(where), token, key, responses.v1, responses.v2);
            });
        co_return co_await std::move(approval);
    });

    bridge_.on("auth.approveAccount", [approveLink](Call& call) -> asio::awaitable<json::value> {
        auto approval = approveLink(
            call, auth::kAccountLinkPrefix, "Failed to link device", "device link approval",
            [](auth::AuthEndpoint where, std::string token, crypto::Key secret,
               crypto::PublicKey key) -> asio::awaitable<void> {
                // The other device receives the account secret itself, encrypted to the public key
                // from its link.
                auto response = crypto::encryptBox(secret.bytes(), key);
                co_await auth::authAccountApprove(std::move(where), token, key, response);
            });
        co_return co_await std::move(approval);
    });

    bridge_.on("auth.backupKey", [requireCredentials](Call&) -> asio::awaitable<json::value> {
        auto credentials = co_await requireCredentials("Not signed in");
        WipeOnExit wipe{credentials.secret};
        try {
            // The backup text is built from the secret before the guard wipes the stored copy. A
            // formatting error becomes a user-facing message.
            co_return json::object{{"text", auth::formatSecretKeyForBackup(credentials.secret)}};
        } catch (const auth::SecretKeyError& e) {
            throw BridgeError(e.what(), true);
        }
    });

    bridge_.on("auth.account", [requireCredentials](Call&) -> asio::awaitable<json::value> {
        auto credentials = co_await requireCredentials("Not signed in");
        WipeOnExit wipe{credentials.secret};
        std::string publicId;
        try {
            // The public id is read from the token; a malformed token is reported to the user.
            publicId = auth::parseToken(credentials.token);
        } catch (const auth::TokenError& e) {
            throw BridgeError(e.what(), true);
        }
        // The anonymous id is derived from the account secret, so it needs no server call.
        auto encryption = crypto::Encryption::create(crypto::decodeAccountSecret(credentials.secret));
        co_return json::object{{"publicId", publicId}, {"anonId", encryption.anonID()}};
    });
}

}  // namespace quorvel::app
