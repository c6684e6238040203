/*
 * Reads, writes and checks the relay URL setting. getServerUrl falls back to the default whenever
 * the stored value is missing or empty. setServerUrl trims its input and removes the key for blank
 * input, so that fallback applies. serverInfoFor and validateServerUrl both parse with Boost.URL
 * and share portFits.
 */
#include "server/server_config.hpp"

#include "server/default_server_url.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace quorvel::server {

namespace {

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Ports are 16 bits; the URL grammar allows any run of digits.
bool portFits(std::string_view port) {
    // The loop returns false as soon as the running value passes 65535, so a long run of digits
    // cannot overflow; an empty port returns true.
    unsigned long value = 0;
    for (char c : port) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

}  // namespace

std::string defaultServerUrl() { return kDefaultServerUrl; }

std::string getServerUrl(persistence::KvStore& store) {
    auto custom = store.get(persistence::kServerConfigInstance, kCustomServerUrlKey);
    return custom && !custom->empty() ? *custom : defaultServerUrl();
}

// This compares URLs rather than checking for a stored key, so a stored custom URL equal to the
// default counts as not custom.
bool isUsingCustomServer(persistence::KvStore& store) { return getServerUrl(store) != defaultServerUrl(); }

void setServerUrl(persistence::KvStore& store, std::optional<std::string_view> url) {
    std::string_view value = url ? trim(*url) : std::string_view();
    // Blank input deletes the key rather than storing an empty value, which returns the device to
    // the default.
    if (value.empty()) store.remove(persistence::kServerConfigInstance, kCustomServerUrlKey);
    else store.set(persistence::kServerConfigInstance, kCustomServerUrlKey, value);
}

ServerInfo serverInfoFor(std::string_view url, bool isCustom) {
    ServerInfo info;
    info.isCustom = isCustom;
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) {
        // Text that is not an absolute URI is kept whole as the host name, with no port.
        info.hostname = std::string(url);
        return info;
    }
    info.hostname = std::string(parsed->encoded_host());
    if (parsed->has_port() && !parsed->port().empty() && portFits(parsed->port()))
        info.port = static_cast<std::uint16_t>(std::stoul(std::string(parsed->port())));
    return info;
}

ServerInfo getServerInfo(persistence::KvStore& store) {
    return serverInfoFor(getServerUrl(store), isUsingCustomServer(store));
}

boost::json::object toJson(const ServerInfo& info) {
    return {{"hostname", info.hostname},
            {"port", info.port ? boost::json::value(*info.port) : boost::json::value(nullptr)},
            {"isCustom", info.isCustom}};
}

ValidationResult validateServerUrl(std::string_view url) {
    std::string_view text = trim(url);
    if (text.empty()) return {false, "Server URL cannot be empty"};
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return {false, "Invalid URL format"};
    std::string scheme = lower(parsed->scheme());
    if (scheme != "http" && scheme != "https") return {false, "Server URL must use HTTP or HTTPS protocol"};
    // Web URLs need a host to be reached at all ("https:", "http:///x").
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return {false, "Invalid URL format"};
    if (!portFits(parsed->port())) return {false, "Invalid URL format"};
    return {true, {}};
}

}  // namespace quorvel::server
