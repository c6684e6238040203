// The human-readable backup form of the account secret: RFC 4648 base32 of the
// 32 bytes, in groups of five joined by "-" (62 characters), and the forgiving
// reading of what a user types back in.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::auth {

// The message is for the user as it stands.
class SecretKeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// base64url secret → backup text. Throws SecretKeyError("Invalid secret key format").
std::string formatSecretKeyForBackup(std::string_view secret);
// Backup text → base64url secret. Lower case, blanks, punctuation and the
// look-alike digits 0 1 8 9 (for O I B G) are accepted. Throws SecretKeyError.
std::string parseBackupSecretKey(std::string_view text);
// Anything a user may type (backup form or the base64url secret) → base64url secret.
std::string normalizeSecretKey(std::string_view text);
bool isValidSecretKey(std::string_view text);

}  // namespace quorvel::auth
