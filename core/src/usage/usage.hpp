// The usage report: token and cost figures the relay aggregates per hour or
// day. The core asks and sums; the page formats (its number rules are
// JavaScript's rounding, so they stay on the page).
#pragma once

#include "async/backoff.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::usage {

enum class Period { Today, SevenDays, ThirtyDays };
std::optional<Period> parsePeriod(std::string_view text);  // "today", "7days", "30days"

struct UsageQuery {
    std::optional<std::string> sessionId;
    std::int64_t startTime = 0;  // seconds since the epoch
    std::int64_t endTime = 0;
    std::string groupBy;  // "hour" or "day"
};

boost::json::object queryBody(const UsageQuery& query);

// The local midnight that began the day of `now` (seconds). The OS's time zone
// rules decide, so a day that gained or lost an hour starts where it really does.
std::int64_t localMidnight(std::int64_t now);

// The query of a period ending at `now` (seconds).
UsageQuery queryForPeriod(Period period, std::int64_t now, std::optional<std::string> sessionId = std::nullopt);

// One report point; entries whose value is not a number are left out.
struct UsagePoint {
    std::int64_t timestamp = 0;  // seconds, the start of its hour or day
    std::map<std::string, double> tokens;
    std::map<std::string, double> cost;
};

struct Totals {
    double totalTokens = 0;
    double totalCost = 0;
    std::map<std::string, double> tokensByModel;
    std::map<std::string, double> costByModel;
};

// The answer's points: an absent or malformed list is empty; a point without a
// whole-number timestamp is dropped.
std::vector<UsagePoint> decodeAnswer(const boost::json::value& answer);
Totals calculateTotals(const std::vector<UsagePoint>& points);

boost::json::object toJson(const UsagePoint& point);
boost::json::object toJson(const Totals& totals);

// A failure that ends the query at once (a definitive refusal); its text is for the user.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    bool sessionNotFound = false;
};

struct UsageEndpoint {
    net::HttpClient* http = nullptr;
    std::string serverUrl;
    std::string token;
};

// POST /v1/usage/query, retried by `retry` until it succeeds. A definitive
// refusal (400, 403, 404, 409, 422) ends it with UsageError; a 404 for a named
// session is "Session not found". Cancelling the awaiting coroutine ends the
// retries (operation_aborted).
boost::asio::awaitable<std::vector<UsagePoint>> queryUsage(UsageEndpoint endpoint, UsageQuery query,
                                                           async::Backoff retry);

}  // namespace quorvel::usage
