// Encryption at rest for the secrets inside persisted settings (the inference key
// and the tokens and keys of backend profiles) and for whole stored values that
// hold the user's text (the outbox). Only the stored copy changes; the
// settings in memory and on the wire keep their plain values.
//
// The key is derived from the account secret, which lives in the credential
// store, so a copy of the data directory alone reveals none of these values.
// Without a key (signed out, or credentials that failed to load) the secrets are
// left out of the stored copy rather than written in clear; the next sync brings
// them back.
#pragma once

#include <boost/json/object.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::persistence {

using SealingKey = std::array<unsigned char, 32>;

// The key for sealed settings, derived from the 32-byte account secret.
SealingKey deriveSealingKey(const std::array<unsigned char, 32>& accountSecret);

class SecretSealer {
public:
    static constexpr std::string_view kPrefix = "qvsealed:1:";

    void setKey(std::optional<SealingKey> key) { key_ = key; }
    bool hasKey() const { return key_.has_value(); }

    // Settings (whole or partial) → the form to store.
    boost::json::object seal(const boost::json::object& settings) const;
    // The stored form → settings. A sealed value that cannot be opened (no key,
    // another account's key, damage) is dropped and the developer log says so.
    boost::json::object open(const boost::json::object& stored) const;

    // One whole text, bound to `label` (the key it is stored under, so a sealed
    // value cannot be moved to another key). Nothing without a key; nothing for
    // a value that does not open.
    std::optional<std::string> sealText(std::string_view plain, std::string_view label) const;
    std::optional<std::string> openText(std::string_view stored, std::string_view label) const;

private:
    std::optional<SealingKey> key_;
};

}  // namespace quorvel::persistence
