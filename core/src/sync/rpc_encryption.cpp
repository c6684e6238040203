/*
 * Adapts the account's crypto layer to the socket's encryption lookup. Each lookup asks the root
 * Encryption for the session's or machine's record encryption and, when one exists, wraps it in an
 * adapter that shares ownership of it, so the key stays alive while a call holds the wrapper.
 */
#include "sync/rpc_encryption.hpp"

namespace quorvel::sync {

namespace {

// Keeps the record's encryption alive for as long as a call holds it.
class RecordAdapter : public net::RecordEncryption {
public:
    explicit RecordAdapter(std::shared_ptr<const crypto::RecordEncryption> record) : record_(std::move(record)) {}
    std::string encryptRaw(const boost::json::value& data) override { return record_->encryptRaw(data); }
    std::optional<boost::json::value> decryptRaw(std::string_view envelope) override { return record_->decryptRaw(envelope); }

private:
    std::shared_ptr<const crypto::RecordEncryption> record_;
};

}  // namespace

AccountRpcEncryption::AccountRpcEncryption(std::shared_ptr<const crypto::Encryption> encryption)
    : encryption_(std::move(encryption)) {}

std::shared_ptr<net::RecordEncryption> AccountRpcEncryption::sessionEncryption(std::string_view sessionId) {
    auto session = encryption_->getSessionEncryption(sessionId);
    // An unknown id gives nullptr rather than an empty adapter, so the socket can tell a missing
    // key apart.
    return session ? std::make_shared<RecordAdapter>(std::move(session)) : nullptr;
}

std::shared_ptr<net::RecordEncryption> AccountRpcEncryption::machineEncryption(std::string_view machineId) {
    auto machine = encryption_->getMachineEncryption(machineId);
    return machine ? std::make_shared<RecordAdapter>(std::move(machine)) : nullptr;
}

}  // namespace quorvel::sync
