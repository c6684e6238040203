// Which relay server this device talks to: the built-in default or a custom
// URL the user entered, kept in the "server-config" persistence instance so
// that signing out does not forget it. Read afresh at every call.
#pragma once

#include "persistence/device_persistence.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::server {

inline constexpr std::string_view kCustomServerUrlKey = "custom-server-url";

// The build-time default (CMake cache setting QUORVEL_DEFAULT_SERVER_URL).
std::string defaultServerUrl();

// The stored custom URL when one is stored and non-empty, else the default.
std::string getServerUrl(persistence::KvStore& store);
bool isUsingCustomServer(persistence::KvStore& store);
// A non-blank value is stored trimmed; null or blank returns to the default.
// Throws persistence::StoreError when the write fails.
void setServerUrl(persistence::KvStore& store, std::optional<std::string_view> url);

inline std::string getServerUrl(persistence::DevicePersistence& p) { return getServerUrl(p.store()); }
inline bool isUsingCustomServer(persistence::DevicePersistence& p) { return isUsingCustomServer(p.store()); }

struct ServerInfo {
    std::string hostname;
    std::optional<std::uint16_t> port;  // absent when the URL names none
    bool isCustom = false;
};
// Host and port of `url`; a text that does not parse is its own host name.
ServerInfo serverInfoFor(std::string_view url, bool isCustom);
ServerInfo getServerInfo(persistence::KvStore& store);
boost::json::object toJson(const ServerInfo& info);

struct ValidationResult {
    bool valid = false;
    std::string error;  // for the user; empty when valid
};
ValidationResult validateServerUrl(std::string_view url);

}  // namespace quorvel::server
