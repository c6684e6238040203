// Settings sync: local changes upload with the expected version, conflicts
// merge the server's copy under the pending changes, then the server copy is read.
#include "sync/engine_internal.hpp"
#include "formats/account.hpp"
#include "settings/settings.hpp"

namespace quorvel::sync {

namespace asio = boost::asio;
using namespace detail;

// ---- settings and profile

const settings::Settings& SyncEngine::applySettings(const json::value& delta) {
    const auto& result = state_.applySettings(delta);  // applies, persists and records the pending change
    // The hook fires only when the delta names the flag, and it is given the flag as the merged
    // result holds it.
    if (hooks_.setAnalyticsOptOut && delta.as_object().contains("analyticsOptOut"))
        hooks_.setAnalyticsOptOut(truthy(result.if_contains("analyticsOptOut")));
    // Invalidates the settings sync so the new pending change is taken up on its next run.
    if (settingsSync_) settingsSync_->invalidate();
    return result;
}

void SyncEngine::acceptServerSettings(const json::value& value, std::int64_t version) {
    if (stopped_) return;
    // Local changes the server has not taken yet stay on top.
    auto merged = settings::applySettings(settings::settingsParse(value), state_.persistence().loadPendingSettings());
    const auto current = state_.settingsVersion();
    // Only a newer server version replaces local settings: with a stored 5, an incoming 5 is
    // ignored. The opt-out hook below still fires, from whatever settings are current.
    if (!current || *current < version) state_.replaceSettings(merged, version);
    if (hooks_.setAnalyticsOptOut) hooks_.setAnalyticsOptOut(truthy(state_.settings().if_contains("analyticsOptOut")));
}

asio::awaitable<void> SyncEngine::syncSettings() {
    auto pending = state_.persistence().loadPendingSettings();
    if (!pending.empty()) {
        // Three uploads at most: after each version mismatch the count rises, so after the third
        // mismatch the count is 3 and the next pass throws.
        for (int conflicts = 0;;) {
            if (conflicts >= 3) throw std::runtime_error("Settings sync failed after 3 retries due to version conflicts");
            const auto version = state_.settingsVersion();
            const auto merged = settings::applySettings(state_.settings(), pending);
            // A never-versioned account sends expectedVersion 0, and the merged settings travel as
            // one encrypted envelope.
            json::object body{{"settings", encryption_->encryptRaw(merged)}, {"expectedVersion", version.value_or(0)}};
            auto response = co_await request("/v1/account/settings", "POST", json::serialize(body));
            const auto answer = formats::parseSettingsUploadAnswer(parseBody(response));
            if (answer && answer->success) {
                // Only what was uploaded is settled; a change made meanwhile stays pending.
                auto now = state_.persistence().loadPendingSettings();
                // Removes a key only if its value still equals the uploaded one. A key uploaded as
                // true and changed to false during the request stays pending.
                for (const auto& [key, value] : pending)
                    if (auto it = now.find(key); it != now.end() && it->value() == value) now.erase(it);
                state_.persistence().savePendingSettings(now);
                break;
            }
            if (answer && answer->error == "version-mismatch") {
                json::value server = settings::settingsDefaults();
                if (answer->currentSettings)
                    if (auto decrypted = encryption_->decryptRaw(*answer->currentSettings)) server = std::move(*decrypted);
                // A missing or unreadable server copy falls back to defaults, with pending changes
                // merged on top, at the server's version.
                acceptServerSettings(server, answer->currentVersion);
                // Reloaded so that changes made during the request are part of the next attempt.
                pending = state_.persistence().loadPendingSettings();
                ++conflicts;
                continue;
            }
            // Any other answer ends the loop, with the server's error text when given and the HTTP
            // status otherwise.
            throw std::runtime_error("Failed to sync settings: " + (answer && answer->error
                                                                        ? *answer->error
                                                                        : "status " + std::to_string(response.status)));
        }
    }
    // Reached after a settled upload or with nothing pending. The server copy is adopted only if
    // its version is newer.
    auto response = co_await request("/v1/account/settings");
    if (!response.ok()) throw std::runtime_error("Failed to fetch settings: " + std::to_string(response.status));
    const auto answer = formats::parseSettingsAnswer(parseBody(response));
    if (!answer) throw std::runtime_error("Failed to fetch settings: malformed answer");
    json::value server = settings::settingsDefaults();
    if (answer->settings)
        if (auto decrypted = encryption_->decryptRaw(*answer->settings)) server = std::move(*decrypted);
    acceptServerSettings(server, answer->version);
}


}  // namespace quorvel::sync
