/*
 * Keeps the sign-in credentials, token and account secret, as one JSON text under kCredentialsKey
 * in a CredentialStore. SecretServiceStore reaches the Secret Service through libsecret's blocking
 * calls, and FakeCredentialStore keeps values in memory and can be told to fail. TokenStorage runs
 * each store call on worker_ through onWorker and resumes the awaiting coroutine with its result.
 * Reads are checked for a well-formed token and a 32-byte secret, and text that carries the secret
 * is zeroed after use.
 */
#include "auth/token_storage.hpp"

#include "auth/token.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <libsecret/secret.h>
#include <sodium.h>

#include <vector>

namespace quorvel::auth {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Trailing '=' are stripped, so padded and unpadded text both decode with the no-padding variant.
// The output buffer is sized to the text, which is never shorter than the decoded bytes.
std::optional<std::vector<unsigned char>> base64urlDecode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::vector<unsigned char> out(text.size());
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

// Checks shape only: three non-empty parts and a JSON object payload with a string sub. The
// signature is not checked.
void checkToken(std::string_view token) {
    auto parts = splitToken(token);
    if (!parts)
        throw CredentialsError(
            "The stored token is malformed: expected \"header.payload.signature\" with non-empty parts");
    auto payload = base64urlDecode((*parts)[1]);
    if (!payload) throw CredentialsError("The stored token is malformed: its payload is not base64url");
    boost::system::error_code ec;
    json::value claims = json::parse(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()), ec);
    if (ec || !claims.is_object()) throw CredentialsError("The stored token is malformed: its payload is not JSON");
    const json::value* sub = claims.as_object().if_contains("sub");
    if (!sub || !sub->is_string()) throw CredentialsError("The stored token is malformed: missing or invalid sub claim");
}

// Built once, on first use. The single string attribute "key" carries the store key, and the entry
// named nullptr ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.quorvel.Credentials",
        SECRET_SCHEMA_NONE,
        {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Errors that mean no Secret Service can be reached at all: no session bus, or
// nobody owns or can start the service name.
bool isUnavailable(const GError* error) {
    // Every G_IO_ERROR counts, including a cancellation through the store's cancellable.
    if (error->domain == G_IO_ERROR) return true;
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_FAILED:
            return true;
        default:
            return false;
    }
}

// Accepts a null error; it frees the error and nulls the pointer, so each error is freed once.
std::string takeMessage(GError*& error) {
    std::string message = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

}  // namespace

std::string credentialsToJson(const AuthCredentials& credentials) {
    return json::serialize(json::object{{"token", credentials.token}, {"secret", credentials.secret}});
}

// Anything that does not decode to exactly 32 bytes fails, including text whose output would
// overflow the array. The partly filled array is zeroed before throwing. 43 base64url characters
// decode to 32 bytes.
std::array<unsigned char, 32> decodeAccountSecret(std::string_view secret) {
    std::array<unsigned char, 32> bytes{};
    std::size_t length = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), secret.data(), secret.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        length != bytes.size()) {
        sodium_memzero(bytes.data(), bytes.size());
        throw CredentialsError("The stored account secret is not 32 bytes of base64url");
    }
    return bytes;
}

AuthCredentials parseStoredCredentials(std::string_view text) {
    boost::system::error_code ec;
    json::value value = json::parse(text, ec);
    // A parse error, a non-object, a missing field or a non-string all end in the same unreadable
    // error.
    const json::object* object = !ec && value.is_object() ? &value.as_object() : nullptr;
    const json::value* token = object ? object->if_contains("token") : nullptr;
    const json::value* secret = object ? object->if_contains("secret") : nullptr;
    if (!token || !secret || !token->is_string() || !secret->is_string())
        throw CredentialsError("The stored credentials are not readable");
    AuthCredentials credentials{std::string(token->as_string()), std::string(secret->as_string())};
    checkToken(credentials.token);
    // The secret is decoded only to check it and is zeroed at once; the credentials keep its text
    // form.
    auto bytes = decodeAccountSecret(credentials.secret);
    sodium_memzero(bytes.data(), bytes.size());
    return credentials;
}

// --- Secret Service ---------------------------------------------------------

struct SecretServiceStore::Impl {
    // One cancellable serves every call of this store. Once cancelled it stays cancelled, so later
    // calls fail too.
    GCancellable* cancellable = g_cancellable_new();
    ~Impl() { g_object_unref(cancellable); }
};

SecretServiceStore::SecretServiceStore() : impl_(std::make_unique<Impl>()) {}
SecretServiceStore::~SecretServiceStore() = default;
void SecretServiceStore::cancel() { g_cancellable_cancel(impl_->cancellable); }

CredentialStore::Read SecretServiceStore::read(std::string_view key) {
    std::string k(key);
    GError* error = nullptr;
    // Blocks until the Secret Service answers or the cancellable fires. An error meaning no
    // service maps to Unavailable, and any other error maps to Failed.
    gchar* value = secret_password_lookup_sync(schema(), impl_->cancellable, &error, "key", k.c_str(), nullptr);
    if (error) {
        auto status = isUnavailable(error) ? Read::Status::Unavailable : Read::Status::Failed;
        return {status, {}, takeMessage(error)};
    }
    // No error and no value means nothing is stored under the key.
    if (!value) return {Read::Status::Absent, {}, {}};
    // The value is copied into Read before libsecret's string is freed.
    Read read{Read::Status::Found, value, {}};
    secret_password_free(value);
    return read;
}

CredentialStore::Write SecretServiceStore::write(std::string_view key, std::string_view value) {
    std::string k(key), v(value);
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Quorvel credentials", v.c_str(),
                                             impl_->cancellable, &error, "key", k.c_str(), nullptr);
    // The local copy of the text is zeroed whatever the outcome.
    sodium_memzero(v.data(), v.size());
    if (!ok || error) return {false, takeMessage(error)};
    return {};
}

CredentialStore::Write SecretServiceStore::erase(std::string_view key) {
    std::string k(key);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), impl_->cancellable, &error, "key", k.c_str(), nullptr);
    // Without a service nothing can be stored, so there is nothing to remove.
    if (error && !isUnavailable(error)) return {false, takeMessage(error)};
    g_clear_error(&error);
    return {};
}

// --- Fake ---------------------------------------------------------------------

CredentialStore::Read FakeCredentialStore::read(std::string_view key) {
    std::lock_guard lock(mutex_);
    // While a failure is set, every read returns that status and message.
    if (failure_) return {*failure_, {}, error_};
    auto it = values_.find(key);
    if (it == values_.end()) return {Read::Status::Absent, {}, {}};
    return {Read::Status::Found, it->second, {}};
}

CredentialStore::Write FakeCredentialStore::write(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    if (failure_) return {false, error_};
    values_[std::string(key)] = std::string(value);
    return {};
}

CredentialStore::Write FakeCredentialStore::erase(std::string_view key) {
    std::lock_guard lock(mutex_);
    // Only Failed blocks erase. With Unavailable it succeeds, as SecretServiceStore::erase does
    // when there is no service.
    if (failure_ == Read::Status::Failed) return {false, error_};
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
    return {};
}

// nullopt clears the failure; the message goes with whichever status is set.
void FakeCredentialStore::failWith(std::optional<Read::Status> readStatus, std::string error) {
    std::lock_guard lock(mutex_);
    failure_ = readStatus;
    error_ = std::move(error);
}

// Ignores the failure setting, so tests can inspect values at any time.
std::optional<std::string> FakeCredentialStore::peek(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : std::optional(it->second);
}

// --- TokenStorage -------------------------------------------------------------

TokenStorage::TokenStorage(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {}

TokenStorage::~TokenStorage() {
    // Cancels first so that a blocking store call on worker_ can return, then waits for worker_
    // before the members go away.
    store_->cancel();
    worker_.join();
}

template <class R>
asio::awaitable<R> TokenStorage::onWorker(std::function<R()> job) {
    // The result comes back on the awaiting coroutine's executor; the work guard
    // keeps that executor's loop running while the worker is busy.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        [this, &job](auto handler) {
            // The initiation runs within async_initiate, before the coroutine suspends, so the
            // reference to job is still valid when job is moved into the posted task.
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(worker_, [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
                std::exception_ptr error;
                // R is default-constructed so that a throwing job still yields a value. The
                // exception travels alongside it, and use_awaitable rethrows it in the awaiting
                // coroutine.
                R result{};
                try {
                    result = job();
                } catch (...) {
                    error = std::current_exception();
                }
                auto executor = work.get_executor();
                asio::dispatch(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
                // The guard is released only after the completion is queued, so the loop cannot
                // run out of work in between.
                work.reset();
            });
        },
        asio::use_awaitable);
}

asio::awaitable<TokenStorage::Loaded> TokenStorage::getCredentials() {
    // The job holds its own copy of the store pointer.
    auto store = store_;
    std::function<CredentialStore::Read()> job = [store] { return store->read(kCredentialsKey); };
    CredentialStore::Read read = co_await onWorker(std::move(job));
    using S = CredentialStore::Read::Status;
    // Absent gives a default Loaded. An unreachable Secret Service reads as signed out, not as a
    // failure.
    switch (read.status) {
        case S::Absent:
            co_return Loaded{};
        case S::Unavailable:
            co_return Loaded{Loaded::Status::SignedOut, std::nullopt, "no Secret Service: " + read.error};
        case S::Failed:
            co_return Loaded{Loaded::Status::Failed, std::nullopt,
                             "The stored credentials could not be read: " + read.error};
        case S::Found:
            break;
    }
    Loaded loaded;
    try {
        loaded.credentials = parseStoredCredentials(read.value);
        loaded.status = Loaded::Status::SignedIn;
    } catch (const CredentialsError& e) {
        loaded.status = Loaded::Status::Failed;
        loaded.error = e.what();
    }
    // The stored text is zeroed after parsing, whether parsing succeeded or threw
    // CredentialsError.
    sodium_memzero(read.value.data(), read.value.size());
    co_return loaded;
}

asio::awaitable<void> TokenStorage::setCredentials(const AuthCredentials& credentials) {
    auto store = store_;
    std::string text = credentialsToJson(credentials);
    // text is captured by reference; the coroutine frame keeps it alive until onWorker resumes.
    std::function<CredentialStore::Write()> job = [store, &text] { return store->write(kCredentialsKey, text); };
    auto written = co_await onWorker(std::move(job));
    sodium_memzero(text.data(), text.size());
    // The text is already zeroed when a failed write throws.
    if (!written.ok) throw CredentialsError("Failed to save credentials: " + written.error);
}

asio::awaitable<void> TokenStorage::removeCredentials() {
    auto store = store_;
    // With SecretServiceStore an unreachable service counts as erased, so this throws only on
    // other failures.
    std::function<CredentialStore::Write()> job = [store] { return store->erase(kCredentialsKey); };
    auto erased = co_await onWorker(std::move(job));
    if (!erased.ok) throw CredentialsError("Failed to remove credentials: " + erased.error);
}

}  // namespace quorvel::auth
