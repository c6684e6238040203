// The queues, lock, retry runner and activity coalescing the sync engine is built on.
#include "net/cancel_scope.hpp"
#include "async/async_lock.hpp"
#include "async/backoff.hpp"
#include "async/invalidate_sync.hpp"
#include "sync/activity_accumulator.hpp"
#include "../net/loop.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace quorvel::sync {
namespace {

namespace asio = boost::asio;
using namespace quorvel::async;
using namespace std::chrono_literals;
using test::await;
using test::runUntil;

// A door a command waits behind until the test opens it.
struct Gate {
    // The timer starts at the largest time point, so it never fires by itself; only the cancel in
    // openUp wakes a command waiting in pass.
    explicit Gate(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
    // A pass after openUp returns at once through the open flag, because the cancel only wakes
    // waits already in progress.
    asio::awaitable<void> pass() {
        if (open) co_return;
        // as_tuple turns the operation_aborted error from the cancel into a value, so waking the
        // gate does not throw into the command.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    void openUp() {
        // The flag is set before the cancel, so any pass that runs after this point sees the gate
        // open and does not start a new wait.
        open = true;
        timer.cancel();
    }
    asio::steady_timer timer;
    bool open = false;
};

// Retries that cost no time: random always picks the full ceiling, and delay records the requested
// milliseconds in `delays`, when given, and returns without waiting.
BackoffOptions instantRetries(std::vector<std::int64_t>* delays = nullptr) {
    BackoffOptions o;
    o.random = [](std::int64_t ceiling) { return ceiling; };
    o.delay = [delays](Milliseconds ms) -> asio::awaitable<void> {
        if (delays) delays->push_back(ms.count());
        co_return;
    };
    return o;
}

TEST(Backoff, CeilingGrowsLinearlyToMaxDelayAndStays) {
    const BackoffOptions defaults;
    // The expected values follow 250 + n * (1000 - 250) / 50, a step of 15 per failure, held at
    // 1000 from n = 50 on; for example, n = 25 gives 250 + 375 = 625.
    const std::pair<int, std::int64_t> cases[] = {{0, 250}, {1, 265}, {25, 625}, {49, 985}, {50, 1000}, {51, 1000}, {500, 1000}};
    for (auto [n, ceiling] : cases) EXPECT_EQ(backoffCeiling(defaults, n), ceiling) << n;
    BackoffOptions custom;
    custom.minDelay = 100ms;
    custom.maxDelay = 300ms;
    custom.maxFailureCount = 4;
    // The custom case is 100 + 2 * (300 - 100) / 4 = 200.
    EXPECT_EQ(backoffCeiling(custom, 2), 200);
}

TEST(Backoff, RetriesUntilSuccessWaitingARandomTimeUpToTheCeiling) {
    asio::io_context io;
    std::vector<std::int64_t> delays;
    std::vector<int> reported;
    auto options = instantRetries(&delays);
    std::vector<std::int64_t> ceilings;
    // Halving the ceiling shows that the wait is the random pick and not the ceiling itself.
    options.random = [&](std::int64_t ceiling) {
        ceilings.push_back(ceiling);
        return ceiling / 2;
    };
    options.onError = [&](std::exception_ptr, int n) { reported.push_back(n); };
    auto runner = createBackoff(options);
    int calls = 0;
    const int result = await(io, runner([&]() -> asio::awaitable<int> {
        if (++calls < 4) throw std::runtime_error("not yet");
        co_return 42;
    }));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(reported, (std::vector<int>{1, 2, 3}));
    // After failures 1, 2 and 3 the ceilings are 265, 280 and 295, and integer halves of these
    // give 132, 140 and 147. The fourth call succeeds, so there is no fourth report.
    EXPECT_EQ(ceilings, (std::vector<std::int64_t>{265, 280, 295}));
    EXPECT_EQ(delays, (std::vector<std::int64_t>{132, 140, 147}));
}

// Runs an always-failing operation in `runner`; `ended` is set however it ends.
asio::awaitable<void> runMarked(const Backoff& runner, int& calls, bool& ended) {
    // The destructor runs on every exit, including an exception or the frame being destroyed by a
    // cancel, so `ended` records any ending.
    struct Mark {
        bool& b;
        ~Mark() { b = true; }
    } mark{ended};
    co_await runner([&calls]() -> asio::awaitable<void> {
        ++calls;
        throw std::runtime_error("fails");
        co_return;
    });
}

TEST(Backoff, StopsWhenItsOwnerIsGoneOrItIsCancelled) {
    asio::io_context io;
    auto owner = std::make_shared<int>(0);
    auto options = instantRetries();
    options.owner = owner;
    options.hasOwner = true;
    int calls = 0;
    // Dropping the owner in the first error report means the runner finds no owner before a second
    // attempt and throws BackoffStopped, so calls stays at 1.
    options.onError = [&](std::exception_ptr, int) { owner.reset(); };
    auto runner = createBackoff(options);
    EXPECT_THROW(await(io, runner([&]() -> asio::awaitable<void> {
                     ++calls;
                     throw std::runtime_error("fails");
                     co_return;
                 })),
                 BackoffStopped);
    EXPECT_EQ(calls, 1);

    // Cancelled while waiting between attempts (real timer, long ceiling): ends at once.
    BackoffOptions slow;
    // Both bounds are 60 s, so the runner is still in its wait after 20 ms; ending within 1 s can
    // only come from the cancel.
    slow.minDelay = slow.maxDelay = 60s;
    auto slowRunner = createBackoff(slow);
    bool ended = false;
    calls = 0;
    net::CancelScope scope;
    scope.spawn(io.get_executor(), runMarked(slowRunner, calls, ended));
    test::runFor(io, 20ms);
    EXPECT_FALSE(ended);
    scope.cancel();
    EXPECT_TRUE(runUntil(io, [&] { return ended; }, 1s));
    EXPECT_EQ(calls, 1);
}

TEST(InvalidateSync, CoalescesInvalidationsDuringARunIntoExactlyOneMoreRun) {
    asio::io_context io;
    auto gate = std::make_unique<Gate>(io);
    int runs = 0;
    InvalidateSync queue(io.get_executor(), [&]() -> asio::awaitable<void> {
        ++runs;
        co_await gate->pass();
    });
    // The first run stops at the gate, so the invalidations that follow arrive while a run is in
    // progress.
    queue.invalidate();
    test::runFor(io, 5ms);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(queue.invalidated());
    EXPECT_FALSE(queue.invalidatedDouble());
    for (int i = 0; i < 10; ++i) queue.invalidate();
    EXPECT_TRUE(queue.invalidatedDouble());
    gate->openUp();
    await(io, queue.awaitQueue());
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(queue.invalidated());
    EXPECT_FALSE(queue.invalidatedDouble());
    // Idle: awaitQueue returns at once; invalidateAndAwait waits for a whole run.
    await(io, queue.awaitQueue());
    // On an idle queue this starts a fresh run and waits for it to finish, which makes the count
    // 3.
    await(io, queue.invalidateAndAwait());
    EXPECT_EQ(runs, 3);
}

TEST(InvalidateSync, RetriesAFailingCommandAndStopsForGood) {
    asio::io_context io;
    int runs = 0;
    InvalidateSync retrying(
        io.get_executor(),
        [&]() -> asio::awaitable<void> {
            if (++runs < 3) throw std::runtime_error("500");
            co_return;
        },
        instantRetries());
    // The command fails twice, and the instant retries run it again until the third run succeeds.
    await(io, retrying.invalidateAndAwait());
    EXPECT_EQ(runs, 3);

    Gate gate(io);
    int blocked = 0;
    InvalidateSync queue(io.get_executor(), [&]() -> asio::awaitable<void> {
        ++blocked;
        co_await gate.pass();
    });
    bool released = false;
    // This waiter is released by stop even though the blocked run never passes the gate.
    asio::co_spawn(io, queue.invalidateAndAwait(), [&](std::exception_ptr) { released = true; });
    test::runFor(io, 5ms);
    queue.invalidate();  // asks for a second run that must never come
    queue.stop();
    EXPECT_TRUE(runUntil(io, [&] { return released; }, 1s));
    queue.invalidate();
    await(io, queue.invalidateAndAwait());  // a stopped queue does not wait
    test::runFor(io, 10ms);
    // After stop, neither the pending request nor the later ones start a run, so the only run is
    // the one still held at the gate.
    EXPECT_EQ(blocked, 1);
    EXPECT_TRUE(queue.stopped());
}

asio::awaitable<void> takeLock(AsyncLock& lock, std::optional<AsyncLock::Guard>& out) {
    // The guard is moved into an optional owned by the test, so the lock stays held after this
    // coroutine ends, until the test resets it.
    out.emplace(co_await lock.lock());
}

asio::awaitable<void> record(AsyncLock& lock, std::vector<std::string>& order, std::string name) {
    auto guard = co_await lock.lock();
    order.push_back(name);
}

TEST(AsyncLock, HandsThePermitOnInArrivalOrderOnAFreshTurn) {
    asio::io_context io;
    AsyncLock lock(io.get_executor());
    std::vector<std::string> order;
    std::optional<AsyncLock::Guard> first;
    asio::co_spawn(io, takeLock(lock, first), asio::detached);
    test::runFor(io, 2ms);
    ASSERT_TRUE(first);
    net::CancelScope cancelled;
    // Each spawn is followed by a 2 ms run, so a, b and c join the wait queue in that order.
    for (const char* name : {"a", "b", "c"}) {
        if (std::string(name) == "b") {
            cancelled.spawn(io.get_executor(), record(lock, order, name));
        } else {
            asio::co_spawn(io, record(lock, order, name), asio::detached);
        }
        test::runFor(io, 2ms);
    }
    EXPECT_EQ(lock.waiting(), 3u);
    cancelled.cancel();  // b gives up its place
    test::runFor(io, 2ms);
    EXPECT_EQ(lock.waiting(), 2u);
    first.reset();
    // Resetting the guard does not run the next waiter within the same call; the hand-over happens
    // on a later turn of the loop.
    EXPECT_TRUE(order.empty());  // not within the release itself
    EXPECT_TRUE(runUntil(io, [&] { return order.size() == 2; }, 1s));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(lock.locked());
}

// Time owned by the test.
class ManualTimer : public OneShotTimer {
public:
    // A new start replaces any pending callback; the due time is counted on this timer's own
    // clock.
    void start(std::chrono::milliseconds delay, std::function<void()> fire) override {
        due_ = now_ + delay.count();
        fire_ = std::move(fire);
    }
    void cancel() override { fire_ = nullptr; }
    bool running() const override { return fire_ != nullptr; }
    void advance(std::int64_t ms) {
        now_ += ms;
        // It fires at most once per start. fire_ is cleared before the call, so running() reads
        // false inside the callback and the callback may start the timer again.
        if (fire_ && now_ >= due_) {
            auto f = std::move(fire_);
            fire_ = nullptr;
            f();
        }
    }

private:
    std::int64_t now_ = 0, due_ = 0;
    std::function<void()> fire_;
};

TEST(ActivityUpdateAccumulator, AppliesSignificantChangesAtOnceAndCoalescesTheRest) {
    auto timer = std::make_unique<ManualTimer>();
    auto* clock = timer.get();
    std::vector<ActivityUpdateAccumulator::Pending> flushes;
    ActivityUpdateAccumulator acc([&](const auto& batch) { flushes.push_back(batch); }, 2000ms, std::move(timer));
    const std::int64_t t0 = 1'700'000'000'000;
    // The lambda's arguments are in a different order from ActivityEvent's fields, which are id,
    // active, time and thinking.
    auto ev = [](std::string id, bool active, bool thinking, std::int64_t at) {
        return formats::ActivityEvent{std::move(id), active, at, thinking};
    };

    acc.addUpdate(ev("s1", true, false, t0));  // first for s1: at once
    ASSERT_EQ(flushes.size(), 1u);
    acc.addUpdate(ev("s1", true, false, t0 + 30'000));  // same state, 30 s later: waits
    // The flush for a new session also carries s1's pending update, so the batch has two entries,
    // and s1 shows its latest time.
    acc.addUpdate(ev("s2", true, false, t0));           // first for s2: flushes both now
    ASSERT_EQ(flushes.size(), 2u);
    EXPECT_EQ(flushes[1].size(), 2u);
    EXPECT_EQ(flushes[1].at("s1").activeAt, t0 + 30'000);

    acc.addUpdate(ev("s1", true, false, t0 + 40'000));
    acc.addUpdate(ev("s1", true, false, t0 + 50'000));  // replaces the pending one
    // The pending update is flushed exactly when 2000 ms have passed since it was queued: 1999 ms
    // is not enough, one more millisecond is.
    clock->advance(1999);
    EXPECT_EQ(flushes.size(), 2u);
    clock->advance(1);
    ASSERT_EQ(flushes.size(), 3u);
    EXPECT_EQ(flushes[2].size(), 1u);
    EXPECT_EQ(flushes[2].at("s1").activeAt, t0 + 50'000);

    acc.addUpdate(ev("s1", true, false, t0 + 50'000 + 61'000));  // over a minute past: at once
    EXPECT_EQ(flushes.size(), 4u);
    acc.addUpdate(ev("s1", true, true, t0 + 111'500));  // thinking flipped: at once
    EXPECT_EQ(flushes.size(), 5u);
    // Both of the last updates were flushed at once, so no coalescing timer is left running.
    EXPECT_FALSE(clock->running());
}

}  // namespace
}  // namespace quorvel::sync
