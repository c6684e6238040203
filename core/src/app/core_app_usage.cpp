// The usage report's bridge methods. A query retries until the relay answers,
// so it belongs to the page that asked: `usage.cancel` or that page going away
// (its screen left, a reload) cancels it, and nothing keeps asking for figures
// no one will see.
#include "app/core_app.hpp"

#include "app/call_params.hpp"
#include "log/dev_log.hpp"
#include "server/server_config.hpp"
#include "usage/usage.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <ctime>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::Call;

// Registry of the usage queries in flight. The disconnect hook and the handlers reach it through a
// shared pointer, so the hook's captured copy stays valid without holding `this`.
struct CoreApp::UsageQueries {
    // One run's cancellation state, shared by its map entry and its running handler, so it
    // outlives removal from the map until the handler has finished.
    struct Running {
        asio::cancellation_signal signal;
        // `running` goes false once the handler's awaited query has returned; `cancelled` tells
        // the handler to answer "cancelled" instead of reporting a failure.
        bool running = true;
        bool cancelled = false;
        void cancel() {
            cancelled = true;
            // Emitting after the run ended would reach a released handler.
            if (running) signal.emit(asio::cancellation_type::terminal);
        }
    };
    // By asking page and request id.
    std::map<std::pair<bridge::ClientId, std::string>, std::shared_ptr<Running>> entries;

    // Unknown keys are ignored, so a second cancel of the same id does nothing; erasing the entry
    // also stops the handler from finding it later.
    void cancel(bridge::ClientId client, const std::string& id) {
        auto it = entries.find({client, id});
        if (it == entries.end()) return;
        it->second->cancel();
        entries.erase(it);
    }
    // Scans the whole map; `erase` returns the next iterator, so the loop stays valid while it
    // removes entries.
    void cancelFor(bridge::ClientId client) {
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->first.first == client) {
                it->second->cancel();
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// Creates the registry before the hook and handlers that use it.
void CoreApp::registerUsageMethods() {
    usageQueries_ = std::make_shared<UsageQueries>();
    bridge_.onDisconnect([queries = usageQueries_](bridge::ClientId client) { queries->cancelFor(client); });

    // Reads the parameters, checks credentials, registers the run, spawns the retrying query with
    // a cancellation slot, then turns points, an error or a cancellation into a "status" answer.
    bridge_.on("usage.query", [this](Call& call) -> asio::awaitable<json::value> {
        auto requestId = stringParam(call, "requestId");
        auto period = usage::parsePeriod(stringParam(call, "period"));
        if (!period) detail::wrongParam("period", "is not a period");
        auto sessionId = optionalStringParam(call, "sessionId");
        const auto client = call.client;

        // Credentials are checked before anything is registered, so an unauthenticated call leaves
        // no entry behind.
        auto credentials = co_await state_.credentials();
        if (!credentials) co_return json::object{{"status", "notAuthenticated"}};
        // An injected server-URL function, when set, wins over the address read from persistence.
        usage::UsageEndpoint where{http_.get(), serverUrl_ ? serverUrl_() : server::getServerUrl(state_.persistence()),
                                   std::move(credentials->token)};

        // A local copy keeps the registry alive across the suspensions below.
        auto queries = usageQueries_;
        queries->cancel(client, requestId);  // a repeated id replaces its older run
        auto running = std::make_shared<UsageQueries::Running>();
        queries->entries[{client, requestId}] = running;

        // The period is resolved against the current wall-clock time in seconds.
        auto query = usage::queryForPeriod(*period, static_cast<std::int64_t>(std::time(nullptr)), std::move(sessionId));
        async::BackoffOptions retry = usageRetry_;
        json::object result;
        try {
            auto task = usage::queryUsage(std::move(where), std::move(query), async::createBackoff(std::move(retry)));
            // The spawned task's cancellation slot is the run's signal, so `Running::cancel`
            // emitting a terminal cancellation reaches the retrying query.
            auto spawned = asio::co_spawn(bridge_.executor(), std::move(task),
                                          asio::bind_cancellation_slot(running->signal.slot(), asio::use_awaitable));
            auto points = co_await std::move(spawned);
            json::array list;
            for (const auto& point : points) list.push_back(usage::toJson(point));
            result = {{"status", "ok"}, {"points", std::move(list)}, {"totals", usage::toJson(usage::calculateTotals(points))}};
        } catch (const usage::UsageError& e) {
            log::devLog().append(std::string("usage: ") + e.what());
            result = {{"status", e.sessionNotFound ? "sessionNotFound" : "failed"}};
        } catch (const std::exception& e) {
            // A cancelled run's exception is neither logged nor turned into "failed"; its status
            // is set below.
            if (!running->cancelled) {
                log::devLog().append(std::string("usage: query failed: ") + e.what());
                result = {{"status", "failed"}};
            }
        }
        // Cleared before anything else, so a later cancel (for example from a disconnect) only
        // marks the run and no longer emits.
        running->running = false;
        // A cancellation wins over any other outcome, including points already received.
        if (running->cancelled) result = {{"status", "cancelled"}};
        auto it = queries->entries.find({client, requestId});
        // Only this run's own entry is erased: if a repeated id has already put a newer run under
        // the key, that entry stays.
        if (it != queries->entries.end() && it->second == running) queries->entries.erase(it);
        // A cancellation delivered just before the end still points into the signal.
        asio::post(bridge_.executor(), [kept = std::move(running)] {});
        co_return result;
    });

    // Answers an empty object whether or not the id was running.
    bridge_.on("usage.cancel", [this](Call& call) -> asio::awaitable<json::value> {
        usageQueries_->cancel(call.client, stringParam(call, "requestId"));
        co_return json::object{};
    });
}

}  // namespace quorvel::app
