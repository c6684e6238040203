/*
 * Builds usage-report queries, sends them to the relay with retries, and turns the answer into
 * per-point figures and per-model sums. A caller picks a Period, and queryForPeriod combines it
 * with a clock reading into a UsageQuery. queryUsage posts queryBody of that query and retries
 * through async::Backoff, and decodeAnswer turns the JSON answer into UsagePoints that
 * calculateTotals sums. Statuses in definitiveStatus become a UsageError that stops the retries at
 * once. The toJson overloads turn points and totals back into JSON objects.
 */
#include "usage/usage.hpp"

#include "encoding/json_fields.hpp"
#include "log/dev_log.hpp"
#include "server/api_call.hpp"
#include "server/api_url.hpp"

#include <boost/json.hpp>

namespace quorvel::usage {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Seconds in a fixed 24-hour day. The 7- and 30-day windows count back whole multiples of it, so
// unlike Today they ignore daylight-saving shifts.
constexpr std::int64_t kDay = 86400;

// queryUsage turns these statuses into a UsageError instead of retrying. Every other ApiError
// status is rethrown unchanged and tried again.
bool definitiveStatus(unsigned status) {
    return status == 400 || status == 403 || status == 404 || status == 409 || status == 422;
}

// Keeps only entries that encoding::finiteNumber accepts. A null object gives an empty map, so an
// absent tokens or cost field is simply empty.
std::map<std::string, double> numericEntries(const json::object* entries) {
    std::map<std::string, double> out;
    if (!entries) return out;
    for (const auto& [model, value] : *entries)
        if (auto number = encoding::finiteNumber(value)) out[std::string(model)] = *number;
    return out;
}

json::object entriesJson(const std::map<std::string, double>& entries) {
    json::object out;
    for (const auto& [model, value] : entries) out[model] = value;
    return out;
}

}  // namespace

// Matching is exact, so "Today" or "7 days" gives nullopt.
std::optional<Period> parsePeriod(std::string_view text) {
    if (text == "today") return Period::Today;
    if (text == "7days") return Period::SevenDays;
    if (text == "30days") return Period::ThirtyDays;
    return std::nullopt;
}

json::object queryBody(const UsageQuery& query) {
    json::object body;
    if (query.sessionId) body["sessionId"] = *query.sessionId;
    body["startTime"] = query.startTime;
    body["endTime"] = query.endTime;
    body["groupBy"] = query.groupBy;
    return body;
}

// Breaks `now` down into local time, zeroes the clock fields and lets mktime normalise the result
// back to seconds.
std::int64_t localMidnight(std::int64_t now) {
    std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;  // whatever offset midnight itself had
    // When mktime reports -1, the result falls back to the UTC day start: now = 90000 gives 90000
    // - 3600 = 86400.
    std::time_t midnight = std::mktime(&local);
    // A zone whose midnight does not exist (the clock jumps over it) gives the first moment after.
    return midnight == static_cast<std::time_t>(-1) ? now - now % kDay : static_cast<std::int64_t>(midnight);
}

// endTime is always `now`. Today starts at local midnight and groups by hour, while the others
// group by day from a fixed offset: SevenDays with now = 1000000 gives startTime 1000000 - 604800
// = 395200.
UsageQuery queryForPeriod(Period period, std::int64_t now, std::optional<std::string> sessionId) {
    UsageQuery query;
    query.sessionId = std::move(sessionId);
    query.endTime = now;
    switch (period) {
        case Period::Today:
            query.startTime = localMidnight(now);
            query.groupBy = "hour";
            break;
        case Period::SevenDays:
            query.startTime = now - 7 * kDay;
            query.groupBy = "day";
            break;
        case Period::ThirtyDays:
            query.startTime = now - 30 * kDay;
            query.groupBy = "day";
            break;
    }
    return query;
}

std::vector<UsagePoint> decodeAnswer(const json::value& answer) {
    std::vector<UsagePoint> points;
    const auto* list = encoding::arrayField(answer.if_object(), "usage");
    if (!list) return points;
    for (const auto& item : *list) {
        const auto* point = item.if_object();
        // An item that is not an object gives a null point here. Any item without a whole
        // timestamp is skipped, so one bad point never fails the whole answer.
        auto timestamp = encoding::wholeField(point, "timestamp");
        if (!timestamp) continue;
        points.push_back({*timestamp, numericEntries(encoding::objectField(point, "tokens")),
                          numericEntries(encoding::objectField(point, "cost"))});
    }
    return points;
}

// Adds every entry of every point to the grand totals and to its model's running sum. An empty
// vector gives zeros and empty maps. A model that appears only under tokens shows up only in
// tokensByModel.
Totals calculateTotals(const std::vector<UsagePoint>& points) {
    Totals totals;
    for (const auto& point : points) {
        for (const auto& [model, tokens] : point.tokens) {
            totals.totalTokens += tokens;
            totals.tokensByModel[model] += tokens;
        }
        for (const auto& [model, cost] : point.cost) {
            totals.totalCost += cost;
            totals.costByModel[model] += cost;
        }
    }
    return totals;
}

json::object toJson(const UsagePoint& point) {
    return {{"timestamp", point.timestamp}, {"tokens", entriesJson(point.tokens)}, {"cost", entriesJson(point.cost)}};
}

json::object toJson(const Totals& totals) {
    return {{"totalTokens", totals.totalTokens},
            {"totalCost", totals.totalCost},
            {"tokensByModel", entriesJson(totals.tokensByModel)},
            {"costByModel", entriesJson(totals.costByModel)}};
}

asio::awaitable<std::vector<UsagePoint>> queryUsage(UsageEndpoint endpoint, UsageQuery query, async::Backoff retry) {
    // Captured by value because the 404 translation depends on whether the query named a session.
    const bool namesSession = query.sessionId.has_value();
    server::ApiCall call;
    call.method = "POST";
    call.url = server::apiUrl(endpoint.serverUrl, {"v1", "usage", "query"});
    call.body = queryBody(query);
    call.token = endpoint.token;
    call.what = "query usage";
    // The lambda holds endpoint and call by reference. Both live in this coroutine frame while the
    // runner is awaited below, so each attempt reuses the same request.
    auto attempt = [&endpoint, &call, namesSession]() -> asio::awaitable<json::value> {
        try {
            auto pending = server::callJson(*endpoint.http, call);
            co_return co_await std::move(pending);
        } catch (const server::ApiError& e) {
            // A non-definitive error is rethrown unchanged so the runner retries it.
            if (!definitiveStatus(e.status())) throw;
            // A 404 for a named session gets the user-facing text and the sessionNotFound flag.
            // Any other refusal keeps the ApiError's own text.
            UsageError failure(e.status() == 404 && namesSession ? "Session not found" : e.what());
            failure.sessionNotFound = e.status() == 404 && namesSession;
            throw failure;
        }
    };
    // Refusals end the runner through `stop`; everything else is tried again.
    std::exception_ptr refusal;
    auto options = retry.options();
    auto onError = options.onError;
    // Wraps the caller's onError handler. A UsageError is stored as the refusal, which trips the
    // stop predicate. Other failures are logged only at counts that are powers of two, and the
    // original handler is always called afterwards.
    options.onError = [&refusal, onError](std::exception_ptr error, int failures) {
        try {
            std::rethrow_exception(error);
        } catch (const UsageError&) {
            refusal = error;
        } catch (const std::exception& e) {
            // n & (n - 1) is zero only for powers of two: 4 & 3 = 0 logs, while 6 & 5 = 4 stays
            // quiet. The log therefore thins out during a long outage.
            if (failures == 1 || (failures & (failures - 1)) == 0)
                log::devLog().append("usage: query failed (" + std::to_string(failures) + " in a row): " + e.what());
        } catch (...) {
        }
        if (onError) onError(error, failures);
    };
    async::Backoff runner(std::move(options));
    std::vector<UsagePoint> points;
    try {
        // The runner's stop predicate. It turns true as soon as onError has recorded a refusal.
        std::function<bool()> refused = [&refusal] { return refusal != nullptr; };
        auto run = runner(attempt, std::move(refused));
        json::value answer = co_await std::move(run);
        points = decodeAnswer(answer);
    } catch (const async::BackoffStopped&) {
        if (!refusal) throw;
    }
    // Whenever a refusal was recorded, the caller receives the UsageError rather than points or
    // BackoffStopped.
    if (refusal) std::rethrow_exception(refusal);
    co_return points;
}

}  // namespace quorvel::usage
