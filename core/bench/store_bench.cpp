// The store and its publication: the first load of an account (200 sessions,
// 20 machines), opening a 10,000-message session (its snapshot as the page gets
// it), and one new message on such a session through to the serialized upsert.
#include "persistence/device_persistence.hpp"
#include "store/publication.hpp"
#include "store/store.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

using namespace quorvel;
using namespace quorvel::store;
namespace json = boost::json;

namespace {

// A fixed base time shared by every record, so timestamps are the same in every run.
constexpr double kT0 = 1'765'800'000'000.0;

// Store gets the io_context's executor. The io_context is never run in this file, so publication
// happens only through explicit flush calls.
Store::Options optionsOn(boost::asio::io_context& io) {
    Store::Options options;
    options.executor = io.get_executor();
    return options;
}

// Builds n sessions spread over the machines by i % machines. Each step back in i makes createdAt
// one hour older and updatedAt half an hour older. For example, i = 23 with 20 machines gives
// machine-3 and path p23.
std::vector<Session> sessions(int n, int machines) {
    std::vector<Session> out;
    for (int i = 0; i < n; ++i) {
        Session s;
        s.id = "session-" + std::to_string(i);
        s.seq = 100 + i;
        s.createdAt = kT0 - i * 3'600'000.0;
        s.updatedAt = kT0 - i * 1'800'000.0;
        // Sessions 0, 10, 20, ... are active, so 200 sessions give 20 active ones.
        s.active = i % 10 == 0;
        s.activeAt = s.updatedAt;
        s.metadata = json::object{{"path", "/home/user/projects/p" + std::to_string(i % 25)},
                                  {"host", "box"},
                                  {"machineId", "machine-" + std::to_string(i % machines)},
                                  {"flavor", "claude"},
                                  {"summary", json::object{{"text", "Refactor the session list and its tests"}, {"updatedAt", s.updatedAt}}}};
        s.metadataVersion = 3;
        s.agentState = json::object{{"controlledByUser", false}};
        s.agentStateVersion = 2;
        out.push_back(std::move(s));
    }
    return out;
}

// The ids machine-0 to machine-(n-1) match the machineId values that sessions() writes, given the
// same n. Even-indexed machines are active.
std::vector<Machine> machines(int n) {
    std::vector<Machine> out;
    for (int i = 0; i < n; ++i) {
        Machine m;
        m.id = "machine-" + std::to_string(i);
        m.active = i % 2 == 0;
        m.createdAt = kT0 - i;
        m.metadata = json::object{{"host", "box-" + std::to_string(i)}, {"platform", "linux"}, {"homeDir", "/home/user"}};
        out.push_back(std::move(m));
    }
    return out;
}

// Even i gives a user message with plain text, and odd i gives an agent message with one text
// item. createdAt values are 1,000 apart, so the order follows i.
messages::NormalizedMessage textMessage(long i) {
    messages::NormalizedMessage m;
    m.id = "m" + std::to_string(i);
    m.createdAt = kT0 + static_cast<double>(i) * 1000;
    if (i % 2 == 0) {
        m.role = messages::Role::User;
        m.text = "Please look at file " + std::to_string(i) + " and tell me what it does.";
    } else {
        m.role = messages::Role::Agent;
        m.items.push_back(messages::NormalizedItem::textual(
            messages::ItemType::Text, "Reading it now; this is a sentence of ordinary length for a reply.", "", {}));
    }
    return m;
}

// A fixture holding one session, session-0, with messageCount messages already applied and a
// publication attached to the store.
struct Loaded {
    boost::asio::io_context io;
    std::unique_ptr<Store> store;
    // Written by the publication callback, so it holds only the most recent event.
    std::string sent;  // the last serialized event
    // Declared after store, so it is destroyed before the store it is attached to.
    std::unique_ptr<Publication> publication;

    explicit Loaded(long messageCount) {
        store = std::make_unique<Store>(optionsOn(io));
        publication = std::make_unique<Publication>(
            io.get_executor(), [this](std::optional<Publication::ClientId>, std::string_view event, json::value data) {
                sent = json::serialize(json::object{{"event", event}, {"data", std::move(data)}});
            });
        publication->attach(store.get());
        store->applySessions(sessions(1, 1));
        std::vector<messages::NormalizedMessage> batch;
        for (long i = 0; i < messageCount; ++i) {
            batch.push_back(textMessage(i));
            // Messages go in batches of 100. std::exchange hands over the full batch and leaves it
            // empty for the next messages. For 10,000 messages that is 100 calls, with nothing
            // left over.
            if (batch.size() == 100) store->applyMessages("session-0", std::exchange(batch, {}));
        }
        // Applies the remainder when the count is not a multiple of 100; for example, 250 messages
        // leave 50 here.
        if (!batch.empty()) store->applyMessages("session-0", std::move(batch));
        // Flushes the events queued by loading, so the timed iterations only pay for what they
        // add.
        publication->flush();
    }
};

void BM_FirstLoad200Sessions20Machines(benchmark::State& state) {
    auto sessionList = sessions(200, 20);
    auto machineList = machines(20);
    for (auto _ : state) {
        // Creating the io_context and Store and copying both lists is not timed. Only applying the
        // lists and serializing the patch are.
        state.PauseTiming();
        boost::asio::io_context io;
        auto store = std::make_unique<Store>(optionsOn(io));
        // Copies are needed because the apply calls take their vectors by move, and each iteration
        // needs the full lists again.
        auto s = sessionList;
        auto m = machineList;
        state.ResumeTiming();
        store->applyMachines(std::move(m), true);
        store->applySessions(std::move(s));
        store->applyReady();
        // What the pages receive for it.
        auto patch = json::serialize(changesJson(*store, store->takeChanges()));
        benchmark::DoNotOptimize(patch);
    }
}
BENCHMARK(BM_FirstLoad200Sessions20Machines)->Unit(benchmark::kMicrosecond);

void BM_RefetchOf200Sessions(benchmark::State& state) {
    boost::asio::io_context io;
    Store store(optionsOn(io));
    store.applySessions(sessions(200, 20));
    // Takes the changes from the first apply, so the loop measures applying identical lists again
    // over existing state.
    store.takeChanges();
    auto sessionList = sessions(200, 20);
    for (auto _ : state) {
        auto s = sessionList;
        store.applySessions(std::move(s));
        // Taking the changes each time stops them from building up across iterations.
        benchmark::DoNotOptimize(store.takeChanges());
    }
}
BENCHMARK(BM_RefetchOf200Sessions)->Unit(benchmark::kMicrosecond);

void BM_Subscribe10000MessageSession(benchmark::State& state) {
    Loaded loaded(10'000);
    for (auto _ : state) {
        // Serializes the whole 10,000-message list on every iteration, as a page subscribing to
        // the session would receive it.
        auto text = json::serialize(messagesJson(*loaded.store, "session-0"));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Subscribe10000MessageSession)->Unit(benchmark::kMillisecond);

void BM_OneNewMessageOn10000ToUpsert(benchmark::State& state) {
    Loaded loaded(10'000);
    // Client 1 subscribes to session-0 after loading, so each new message has a subscribed page to
    // be published to.
    loaded.publication->subscribe(1, "session-0");
    // Numbering continues after the 10,000 loaded messages, so every iteration adds a new id
    // (m10000, m10001, ...) rather than repeating one.
    long next = 10'000;
    for (auto _ : state) {
        std::vector<messages::NormalizedMessage> one;
        one.push_back(textMessage(next++));
        loaded.store->applyMessages("session-0", std::move(one));
        // The flush runs the callback inside the timed loop, so serializing the event is part of
        // the measurement.
        loaded.publication->flush();
        benchmark::DoNotOptimize(loaded.sent);
    }
}
BENCHMARK(BM_OneNewMessageOn10000ToUpsert)->Unit(benchmark::kMicrosecond);

}  // namespace
