// The two links of account linking. A terminal (the command-line tool on a
// machine) shows "quorvel://terminal?<key>"; a device waiting to be linked
// shows "quorvel:///account?<key>" (three slashes). The key is a 32-byte
// public key in base64url.
#pragma once

#include "crypto/secure_memory.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::auth {

inline constexpr std::string_view kTerminalLinkPrefix = "quorvel://terminal?";
inline constexpr std::string_view kAccountLinkPrefix = "quorvel:///account?";

// The text after `prefix`, or absent when `link` does not start with it.
std::optional<std::string_view> linkKeyText(std::string_view link, std::string_view prefix);
// The 32-byte key a link's text carries, or absent when it does not decode to one.
std::optional<crypto::PublicKey> decodeLinkKey(std::string_view keyText);

std::string makeAccountLink(const crypto::PublicKey& publicKey);

}  // namespace quorvel::auth
