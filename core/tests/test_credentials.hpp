// Credentials for tests: a well-formed token and account secret.
#pragma once

#include <boost/json.hpp>
#include <sodium.h>

#include <string>
#include <string_view>

namespace quorvel::test {

inline std::string b64url(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.pop_back();
    return out;
}

inline const std::string kSecret = b64url(std::string(32, '\x2a'));
inline const std::string kToken = "eyJhbGciOiJub25lIn0." + b64url(R"({"sub":"account-1"})") + ".c2ln";

// The stored JSON form of a credential record.
inline std::string credentials(std::string_view token, std::string_view secret) {
    return boost::json::serialize(boost::json::object{{"token", token}, {"secret", secret}});
}

}  // namespace quorvel::test
