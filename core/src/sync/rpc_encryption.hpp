// Lets the realtime channel's remote calls use the account's encryption: the
// socket only moves envelopes, the crypto layer seals and opens them.
#pragma once

#include "crypto/encryption.hpp"
#include "net/api_socket.hpp"

#include <memory>

namespace quorvel::sync {

class AccountRpcEncryption : public net::EncryptionLookup {
public:
    // `encryption` is the account's root; it must outlive the socket's calls.
    explicit AccountRpcEncryption(std::shared_ptr<const crypto::Encryption> encryption);

    std::shared_ptr<net::RecordEncryption> sessionEncryption(std::string_view sessionId) override;
    std::shared_ptr<net::RecordEncryption> machineEncryption(std::string_view machineId) override;

private:
    std::shared_ptr<const crypto::Encryption> encryption_;
};

}  // namespace quorvel::sync
