// The usage report: which time range each period asks for (local midnight as
// the OS's time zone rules put it), what the answer and its totals hold, and
// the bridge's query against the testbed relay, including that a query retried
// against a failing relay stops once the asking page cancels or goes away.
#include "usage/usage.hpp"

#include "app/core_app.hpp"
#include "auth/token.hpp"
#include "net/http_client.hpp"
#include "net/loop.hpp"
#include "support/testbed_account.hpp"
#include "support/testbed_process.hpp"
#include "temp_dir.hpp"
#include "test_credentials.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace json = boost::json;
using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// Runs with TZ set to `zone`, restoring the process's zone afterwards.
struct ZoneScope {
    // Holds the previous TZ, or nothing when TZ was unset. This lets the destructor unset TZ
    // instead of leaving it set to an empty string.
    std::optional<std::string> saved;
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved = old;
        setenv("TZ", zone, 1);
        // tzset makes the C library re-read TZ. Without it, time conversions can keep using the
        // zone read earlier.
        tzset();
    }
    ~ZoneScope() {
        if (saved)
            setenv("TZ", saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// Builds epoch seconds from UTC calendar fields with timegm, which ignores TZ, so expected values
// stay fixed whatever zone a case sets. The minute argument shifts the result by 60 seconds per
// unit, so a time with minute 30 lies 1800 seconds after the same hour at minute 0.
std::int64_t utc(int year, int month, int day, int hour, int minute = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return static_cast<std::int64_t>(timegm(&t));
}

TEST(UsagePeriods, EachPeriodAsksItsRange) {
    struct Case {
        const char* zone;
        const char* period;
        std::int64_t now;
        std::int64_t start;
        const char* groupBy;
    };
    // In New York the first row's now is 00:30 local, so the day started 1800 seconds earlier. The
    // spring-forward day began at 00:00 EST (UTC−5), which is 05:00 UTC, and the fall-back day at
    // 00:00 EDT (UTC−4), which is 04:00 UTC. In Tokyo (UTC+9), 03:00 UTC is 12:00 local, so
    // midnight was 15:00 UTC on the previous date. Rolling periods ignore the zone and start
    // 604800 (7 × 86400) or 2592000 (30 × 86400) seconds before now.
    const Case cases[] = {
        // 00:30 local: today is half an hour long.
        {"America/New_York", "today", utc(2026, 7, 1, 4, 30), utc(2026, 7, 1, 4, 0), "hour"},
        // The day the clocks go forward began at 00:00 EST; the day they go back at 00:00 EDT.
        {"America/New_York", "today", utc(2026, 3, 8, 17, 0), utc(2026, 3, 8, 5, 0), "hour"},
        {"America/New_York", "today", utc(2026, 11, 1, 17, 0), utc(2026, 11, 1, 4, 0), "hour"},
        // East of Greenwich the local day began on the previous UTC date.
        {"Asia/Tokyo", "today", utc(2026, 12, 17, 3, 0), utc(2026, 12, 16, 15, 0), "hour"},
        {"UTC", "7days", utc(2026, 12, 17, 3, 0), utc(2026, 12, 17, 3, 0) - 604800, "day"},
        {"UTC", "30days", utc(2026, 12, 17, 3, 0), utc(2026, 12, 17, 3, 0) - 2592000, "day"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.period + " " + std::to_string(c.now));
        // A new ZoneScope per iteration undoes each case's zone before the next case sets its own.
        ZoneScope zone(c.zone);
        // parsePeriod's result is dereferenced unchecked because every period in the table is
        // accepted. "week" below shows that an unknown name yields an empty result.
        auto query = usage::queryForPeriod(*usage::parsePeriod(c.period), c.now);
        EXPECT_EQ(query.startTime, c.start);
        EXPECT_EQ(query.endTime, c.now);
        EXPECT_EQ(query.groupBy, c.groupBy);
    }
    EXPECT_FALSE(usage::parsePeriod("week"));
    // The session key is left out unless a session is named.
    auto plain = usage::queryBody(usage::queryForPeriod(usage::Period::SevenDays, 1000000));
    EXPECT_FALSE(plain.contains("sessionId"));
    EXPECT_EQ(usage::queryBody(usage::queryForPeriod(usage::Period::SevenDays, 1000000, "s1")).at("sessionId"), "s1");
}

TEST(UsageAnswer, OnlyNumericEntriesCountAndTotalsSumPerModel) {
    // Of five entries, the one with no timestamp and the bare string are dropped, so three points
    // remain. The last of these has no tokens and keeps an empty map. Within a point only numbers
    // count, so "many", null and "x" vanish. Opus totals 1000 + 234567 = 235567, sonnet 1000000,
    // and together 1235567. Cost is 0.5 + 0.25 = 0.75.
    auto points = usage::decodeAnswer(json::parse(R"({"usage": [
        {"timestamp": 3600, "tokens": {"opus": 1000, "sonnet": "many", "haiku": null}, "cost": {"opus": 0.5, "sonnet": 0.25}},
        {"timestamp": 7200, "tokens": {"opus": 234567, "sonnet": 1000000}, "cost": {"opus": "x"}},
        {"tokens": {"opus": 5}},
        "not a point",
        {"timestamp": 10800}
    ]})"));
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0].tokens, (std::map<std::string, double>{{"opus", 1000}}));
    EXPECT_TRUE(points[2].tokens.empty());
    auto totals = usage::calculateTotals(points);
    EXPECT_EQ(totals.totalTokens, 1235567);
    EXPECT_DOUBLE_EQ(totals.totalCost, 0.75);
    EXPECT_EQ(totals.tokensByModel, (std::map<std::string, double>{{"opus", 235567}, {"sonnet", 1000000}}));
    EXPECT_EQ(totals.costByModel, (std::map<std::string, double>{{"opus", 0.5}, {"sonnet", 0.25}}));

    // A missing usage key, a null value, an object in its place and a top-level array all decode
    // to no points. Totals over nothing still serialize zeros and an empty model map.
    for (const char* empty : {"{}", R"({"usage": null})", R"({"usage": {}})", "[]"}) {
        SCOPED_TRACE(empty);
        auto none = usage::decodeAnswer(json::parse(empty));
        EXPECT_TRUE(none.empty());
        auto zero = usage::toJson(usage::calculateTotals(none));
        EXPECT_EQ(zero.at("totalTokens").to_number<double>(), 0);
        EXPECT_EQ(zero.at("totalCost").to_number<double>(), 0);
        EXPECT_TRUE(zero.at("tokensByModel").as_object().empty());
    }
}

// Sets up a test relay, a fake keyring preloaded with a testbed account's token and the shared
// secret, and a CoreApp pointed at that relay. One bridge page is connected, and its pushed
// messages are ignored.
struct UsageRelay : ::testing::Test {
    test::TestRelay relay;
    boost::asio::io_context io;
    test::TempDir dir;
    std::shared_ptr<auth::FakeCredentialStore> keyring = std::make_shared<auth::FakeCredentialStore>();
    std::unique_ptr<app::CoreApp> app;
    bridge::ClientId page = 0;
    int nextId = 1;
    std::string accountId;

    void SetUp() override {
        test::TestbedAccount account(io, relay.url(), test::kSecret);
        // The account id comes from the account's token, so admin calls below can add usage for
        // exactly this account.
        accountId = auth::parseToken(account.token());
        (void)keyring->write(auth::kCredentialsKey, test::credentials(account.token(), test::kSecret));
        app = std::make_unique<app::CoreApp>(io.get_executor(), app::HostInfo{"browser", {}},
                                             device::DeviceState::Options{dir.path(), keyring});
        app->setServerUrlSource([url = relay.url()] { return url; });
        // Delays of 10 to 40 ms let the retry tests observe several relay hits well within their
        // time limits.
        async::BackoffOptions quick;
        quick.minDelay = 10ms;
        quick.maxDelay = 40ms;
        app->setUsageRetry(quick);
        page = app->bridge().connect([](std::string) {});
    }

    // Sends a bridge request with a fresh id and returns a slot that starts empty. The reply
    // callback fills the slot with the result, or with an object wrapping the error, so callers
    // can tell the two apart.
    std::shared_ptr<std::optional<json::value>> start(std::string_view method, json::value params) {
        auto slot = std::make_shared<std::optional<json::value>>();
        json::object request{{"id", nextId++}, {"method", method}, {"params", std::move(params)}};
        app->bridge().handle(page, json::serialize(request), [slot](std::string r) {
            json::value parsed = json::parse(r);
            *slot = parsed.as_object().contains("result") ? parsed.at("result") : json::value{{"error", parsed.at("error")}};
        });
        return slot;
    }
    // Runs the loop until the slot fills or the limit passes. On a timeout the expectation fails
    // and {"error":"no reply"} is returned, so the caller still has a value to compare.
    json::value finish(const std::shared_ptr<std::optional<json::value>>& slot, std::chrono::milliseconds limit = 10s) {
        EXPECT_TRUE(test::runUntil(io, [&] { return slot->has_value(); }, limit));
        return slot->value_or(json::value{{"error", "no reply"}});
    }
    // Talks to the relay's admin endpoint directly, outside the app. A JSON body and content type
    // are sent only when a body is given, and every admin call must answer 200.
    json::value admin(const std::string& method, const std::string& path, json::value body = nullptr) {
        net::HttpClient http(io.get_executor());
        net::HttpRequest request;
        request.method = method;
        request.url = relay.adminUrl() + path;
        if (!body.is_null()) {
            request.headers = {{"Content-Type", "application/json"}};
            request.body = json::serialize(body);
        }
        auto response = test::await(io, http.request(request));
        EXPECT_EQ(response.status, 200u) << path << " " << response.body;
        return json::parse(response.body);
    }
    // Returns the hit count of the first configured fault, or -1 when none is configured.
    std::int64_t faultHits() {
        auto faults = admin("GET", "/faults").at("faults").as_array();
        return faults.empty() ? -1 : faults.front().at("hits").to_number<std::int64_t>();
    }
};

TEST_F(UsageRelay, PeriodsShowTheRelaysFiguresAndAnUnknownSessionEndsAtOnce) {
    const std::int64_t now = std::time(nullptr);
    // Timestamps are posted in milliseconds (seconds × 1000).
    auto add = [&](std::int64_t at, const char* model, double tokens, double cost) {
        admin("POST", "/accounts/" + accountId + "/usage",
              {{"model", model}, {"timestamp", at * 1000}, {"tokens", tokens}, {"cost", cost}});
    };
    add(now - 2 * 86400, "opus", 1234567, 0.1234);
    add(now - 60, "sonnet", 999, 0.5);
    add(now - 40 * 86400, "opus", 5, 5);  // outside every period

    // The week holds the records from two days and one minute ago: 1234567 + 999 = 1235566 tokens
    // and 0.1234 + 0.5 = 0.6234 in cost. The 30-day total matches because the third record is 40
    // days old.
    json::value week = finish(start("usage.query", {{"requestId", "w"}, {"period", "7days"}}));
    ASSERT_EQ(week.at("status"), "ok") << json::serialize(week);
    EXPECT_EQ(week.at("points").as_array().size(), 2u);
    EXPECT_EQ(week.at("totals").at("totalTokens").to_number<double>(), 1235566);
    EXPECT_DOUBLE_EQ(week.at("totals").at("totalCost").to_number<double>(), 0.6234);
    EXPECT_EQ(week.at("totals").at("tokensByModel").at("opus").to_number<double>(), 1234567);

    json::value month = finish(start("usage.query", {{"requestId", "m"}, {"period", "30days"}}));
    EXPECT_EQ(month.at("totals").at("totalTokens").to_number<double>(), 1235566);

    auto missing = start("usage.query", {{"requestId", "s"}, {"period", "today"}, {"sessionId", "no-such-session"}});
    // An unknown session ends with sessionNotFound within three seconds rather than being retried.
    EXPECT_EQ(finish(missing, 3s), (json::value{{"status", "sessionNotFound"}}));

    json::value wrong = finish(start("usage.query", {{"requestId", "x"}, {"period", "week"}}));
    // An unknown period comes back as an error reply, not as a result.
    EXPECT_TRUE(wrong.as_object().contains("error"));
}

TEST_F(UsageRelay, AQueryOfAPageThatCancelsOrGoesAwayStopsAsking) {
    // Every relay request now fails with HTTP 500 for a minute, so a query keeps retrying until it
    // is cancelled.
    admin("POST", "/faults", {{"kind", "http-500"}, {"percent", 100}, {"durationMs", 60000}});
    auto settled = [&] {
        // No request reaches the relay any more once the run has ended.
        auto before = faultHits();
        // If the fault's hit count is unchanged after 300 ms of running the loop, no request is
        // still being retried.
        test::runFor(io, 300ms);
        return faultHits() == before;
    };

    auto cancelled = start("usage.query", {{"requestId", "a"}, {"period", "7days"}});
    // Three or more hits before the cancel show that retries were under way.
    ASSERT_TRUE(test::runUntil(io, [&] { return faultHits() >= 3; }, 10s));
    EXPECT_FALSE(cancelled->has_value());
    EXPECT_FALSE(settled());  // still retrying
    // The cancel's own reply is awaited first. The original query then answers with a cancelled
    // status instead of being left without a reply.
    finish(start("usage.cancel", {{"requestId", "a"}}));
    EXPECT_EQ(finish(cancelled, 3s), (json::value{{"status", "cancelled"}}));
    EXPECT_TRUE(settled());

    auto abandoned = start("usage.query", {{"requestId", "b"}, {"period", "today"}});
    // The count starts from the current hits, because the first query's hits remain in the fault's
    // counter.
    auto hits = faultHits();
    ASSERT_TRUE(test::runUntil(io, [&] { return faultHits() >= hits + 3; }, 10s));
    // Disconnecting the page cancels its pending query, yet the reply callback still receives the
    // cancelled status.
    app->bridge().disconnect(page);
    EXPECT_EQ(finish(abandoned, 3s), (json::value{{"status", "cancelled"}}));
    EXPECT_TRUE(settled());

    // Once the relay answers again, a new page's query goes through.
    admin("DELETE", "/faults");
    page = app->bridge().connect([](std::string) {});
    // requestId "a" is reused on a new page once the earlier query with that id has ended.
    EXPECT_EQ(finish(start("usage.query", {{"requestId", "a"}, {"period", "today"}})).at("status"), "ok");
}

TEST_F(UsageRelay, WithoutCredentialsNothingIsAsked) {
    // A second app with an empty store and its own directory answers notAuthenticated straight
    // away, without any relay request. Its reply is read from the result directly.
    auto other = std::make_unique<app::CoreApp>(io.get_executor(), app::HostInfo{"browser", {}},
                                                device::DeviceState::Options{dir.path() + "/other", std::make_shared<auth::FakeCredentialStore>()});
    auto client = other->bridge().connect([](std::string) {});
    auto slot = std::make_shared<std::optional<json::value>>();
    other->bridge().handle(client, R"({"id":1,"method":"usage.query","params":{"requestId":"n","period":"today"}})",
                           [slot](std::string r) { *slot = json::parse(r).at("result"); });
    EXPECT_EQ(finish(slot), (json::value{{"status", "notAuthenticated"}}));
}

}  // namespace
