// The subject of a relay token: the account's public identifier.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::auth {

class TokenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The three non-empty parts of a compact "header.payload.signature" token.
std::optional<std::array<std::string_view, 3>> splitToken(std::string_view token);

// The `sub` claim of a compact "header.payload.signature" token. The signature
// is the server's business and is not checked here. Throws TokenError.
std::string parseToken(std::string_view token);

}  // namespace quorvel::auth
