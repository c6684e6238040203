/*
 * Default validator: passes any JSON object through unchanged and rejects everything else.
 */
#include "crypto/payload_validation.hpp"

namespace quorvel::crypto {

std::optional<boost::json::value> requireObjectPayload(PayloadKind, boost::json::value value) {
    if (!value.is_object()) return std::nullopt;
    return value;
}

}  // namespace quorvel::crypto
