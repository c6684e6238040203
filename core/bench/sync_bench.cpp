// The sync engine's own work on real envelopes: the first fetch of an account
// (200 sessions, 20 machines) from the relay's answers to the store, and one
// relay `new-message` update through to the `messages.changed` event of a page
// subscribed to the session.
//
// The engine talks to the relay through its socket, and a new message is only
// appended after a message fetch has set the session's sequence number, so
// these run the same steps the engine runs, in its order, without the network:
// the answers are JSON text as the relay sends them, encrypted with the
// account's keys.
#include "crypto/encryption.hpp"
#include "crypto/primitives.hpp"
#include "encoding/base64.hpp"
#include "formats/records.hpp"
#include "formats/updates.hpp"
#include "messages/normalize.hpp"
#include "store/publication.hpp"
#include "store/store.hpp"
#include "async/async_lock.hpp"
#include "sync/update_apply.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace quorvel;
namespace json = boost::json;

namespace {

constexpr double kT0 = 1'765'800'000'000.0;

std::shared_ptr<crypto::Encryption> accountEncryption(const crypto::Key& secret) {
    return std::make_shared<crypto::Encryption>(crypto::Encryption::create(secret, formats::recordPayloadValidator()));
}

std::string wrapped(const crypto::Encryption& account, const crypto::Key& dataKey) {
    return encoding::encodeBase64(account.encryptEncryptionKey(dataKey));
}

std::string sessionId(int i) { return "cmsess" + std::to_string(100000 + i) + "q7"; }
std::string machineId(int i) { return "cmmach" + std::to_string(100000 + i) + "x2"; }

// The bodies of GET /v1/sessions and GET /v1/machines for an account with
// `sessions` sessions spread over `machines` machines, every record with its
// own data key.
struct RelayAnswers {
    std::string sessions;
    std::string machines;
};

RelayAnswers relayAnswers(const crypto::Key& secret, int sessions, int machines) {
    auto account = accountEncryption(secret);
    std::map<std::string, std::optional<crypto::Key>> sessionKeys, machineKeys;
    for (int i = 0; i < sessions; ++i) sessionKeys.emplace(sessionId(i), crypto::randomKey());
    for (int i = 0; i < machines; ++i) machineKeys.emplace(machineId(i), crypto::randomKey());
    account->initializeSessions(sessionKeys);
    account->initializeMachines(machineKeys);

    json::array sessionList;
    for (int i = 0; i < sessions; ++i) {
        const auto id = sessionId(i);
        auto enc = account->getSessionEncryption(id);
        const double updatedAt = kT0 - i * 1'800'000.0;
        const json::object metadata{
            {"path", "/home/user/projects/p" + std::to_string(i % 25)},
            {"host", "box-" + std::to_string(i % machines)},
            {"machineId", machineId(i % machines)},
            {"flavor", "claude"},
            {"homeDir", "/home/user"},
            {"os", "linux"},
            {"summary", json::object{{"text", "Refactor the session list and its tests"}, {"updatedAt", updatedAt}}}};
        const json::object agentState{{"controlledByUser", false}, {"requests", json::object{}}};
        sessionList.push_back(json::object{{"id", id},
                                           {"seq", 100 + i},
                                           {"createdAt", kT0 - i * 3'600'000.0},
                                           {"updatedAt", updatedAt},
                                           {"active", i % 10 == 0},
                                           {"activeAt", updatedAt},
                                           {"metadata", enc->encryptMetadata(metadata)},
                                           {"metadataVersion", 3},
                                           {"agentState", enc->encryptAgentState(agentState)},
                                           {"agentStateVersion", 2},
                                           {"dataEncryptionKey", wrapped(*account, *sessionKeys.at(id))},
                                           {"lastMessage", nullptr}});
    }
    json::array machineList;
    for (int i = 0; i < machines; ++i) {
        const auto id = machineId(i);
        auto enc = account->getMachineEncryption(id);
        const json::object metadata{{"host", "box-" + std::to_string(i)}, {"platform", "linux"},
                                    {"zeltoCliVersion", "1.4.2"}, {"zeltoHomeDir", "/home/user/.zelto"},
                                    {"homeDir", "/home/user"}, {"daemonLastKnownStatus", "running"}};
        const json::object daemonState{{"status", "running"}, {"pid", 4000 + i}, {"httpPort", 41000 + i},
                                       {"startedAt", kT0}};
        machineList.push_back(json::object{{"id", id},
                                           {"createdAt", kT0 - i},
                                           {"updatedAt", kT0},
                                           {"active", i % 2 == 0},
                                           {"activeAt", kT0},
                                           {"metadata", enc->encryptMetadata(metadata)},
                                           {"metadataVersion", 1},
                                           {"daemonState", enc->encryptDaemonState(daemonState)},
                                           {"daemonStateVersion", 1},
                                           {"dataEncryptionKey", wrapped(*account, *machineKeys.at(id))}});
    }
    return {json::serialize(json::object{{"sessions", std::move(sessionList)}}), json::serialize(machineList)};
}

std::optional<std::string> text(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
}

// Unwraps every listed record's data key; a record whose key does not open is left out.
std::vector<const json::object*> openKeys(const crypto::Encryption& account, const json::array& list,
                                          std::map<std::string, std::optional<crypto::Key>>& keys) {
    std::vector<const json::object*> items;
    for (const auto& v : list) {
        const auto* item = v.if_object();
        const auto id = item ? text(*item, "id") : std::nullopt;
        if (!id) continue;
        std::optional<crypto::Key> key;
        if (const auto w = text(*item, "dataEncryptionKey")) {
            key = account.decryptEncryptionKey(*w);
            if (!key) continue;
        }
        keys.emplace(*id, key);
        items.push_back(item);
    }
    return items;
}

// The engine's session fetch after the answer arrived: parse, unwrap every data
// key, create the sessions' encryption, decrypt metadata and agent state, build
// the records and apply them, with the online/offline comparison around it.
void applySessionAnswer(crypto::Encryption& account, store::Store& store, const std::string& body) {
    const auto answer = json::parse(body);
    std::map<std::string, std::optional<crypto::Key>> keys;
    const auto items = openKeys(account, answer.at("sessions").as_array(), keys);
    account.initializeSessions(keys);

    std::vector<store::Session> records;
    for (const auto* item : items) {
        auto enc = account.getSessionEncryption(*text(*item, "id"));
        if (!enc) continue;
        store::Session s = store::Session::fromJson(*item);
        const auto metadata = text(*item, "metadata");
        s.metadata = metadata ? enc->decryptMetadata(s.metadataVersion, *metadata) : std::nullopt;
        const auto agentState = text(*item, "agentState");
        s.agentState =
            enc->decryptAgentState(s.agentStateVersion, agentState ? std::optional<std::string_view>(*agentState) : std::nullopt);
        s.thinking = false;
        s.thinkingAt = 0;
        records.push_back(std::move(s));
    }
    std::set<std::string> before, after;
    for (const auto* s : store.getActiveSessions()) before.insert(s->id);
    store.applySessions(std::move(records));
    for (const auto* s : store.getActiveSessions()) after.insert(s->id);
    benchmark::DoNotOptimize(before.size() + after.size());
}

void applyMachineAnswer(crypto::Encryption& account, store::Store& store, const std::string& body) {
    const auto answer = json::parse(body);
    std::map<std::string, std::optional<crypto::Key>> keys;
    const auto items = openKeys(account, answer.as_array(), keys);
    account.initializeMachines(keys);

    std::vector<store::Machine> list;
    for (const auto* item : items) {
        auto enc = account.getMachineEncryption(*text(*item, "id"));
        if (!enc) continue;
        store::Machine m = store::Machine::fromJson(*item);
        const auto metadata = text(*item, "metadata");
        m.metadata = metadata ? enc->decryptMetadata(m.metadataVersion, *metadata) : std::nullopt;
        const auto daemonState = text(*item, "daemonState");
        m.daemonState = daemonState ? enc->decryptDaemonState(m.daemonStateVersion, *daemonState) : std::nullopt;
        list.push_back(std::move(m));
    }
    store.applyMachines(std::move(list), true);
}

void BM_InitialSync200Sessions20Machines(benchmark::State& state) {
    const auto secret = crypto::randomKey();
    const auto answers = relayAnswers(secret, 200, 20);
    std::size_t published = 0;
    std::size_t sessionsOpened = 0, machinesOpened = 0;  // records of the last run whose envelopes opened
    for (auto _ : state) {
        // A new sign-in: the account's keys exist before the first answer arrives,
        // and nothing is cached yet.
        state.PauseTiming();
        boost::asio::io_context io;
        store::Store::Options options;
        options.executor = io.get_executor();
        auto store = std::make_unique<store::Store>(std::move(options));
        auto account = accountEncryption(secret);
        state.ResumeTiming();

        applySessionAnswer(*account, *store, answers.sessions);
        applyMachineAnswer(*account, *store, answers.machines);
        store->applyReady();
        // The patch the pages receive for it.
        published += json::serialize(store::changesJson(*store, store->takeChanges())).size();

        state.PauseTiming();
        sessionsOpened = machinesOpened = 0;
        for (int i = 0; i < 200; ++i)
            if (const auto* s = store->session(sessionId(i)); s && s->metadata && s->metadata->is_object()) ++sessionsOpened;
        for (int i = 0; i < 20; ++i)
            if (const auto* m = store->machine(machineId(i)); m && m->metadata && m->daemonState) ++machinesOpened;
        state.ResumeTiming();
    }
    if (sessionsOpened != 200 || machinesOpened != 20)
        state.SkipWithError(("records opened: " + std::to_string(sessionsOpened) + " sessions, " +
                             std::to_string(machinesOpened) + " machines").c_str());
    state.counters["patchBytes"] = static_cast<double>(published) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_InitialSync200Sessions20Machines)->Unit(benchmark::kMicrosecond);

// The share of the above that each record's wrapped data key costs.
void BM_UnwrapDataKey(benchmark::State& state) {
    auto account = accountEncryption(crypto::randomKey());
    const auto w = wrapped(*account, crypto::randomKey());
    for (auto _ : state) benchmark::DoNotOptimize(account->decryptEncryptionKey(w));
}
BENCHMARK(BM_UnwrapDataKey)->Unit(benchmark::kMicrosecond);

// ---- one new message

json::value outputLine(long i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "6f1c2a3b-0000-4000-8000-%012ld", i);
    return json::object{
        {"role", "agent"},
        {"content",
         json::object{{"type", "output"},
                      {"data", json::object{{"type", "assistant"},
                                            {"uuid", uuid},
                                            {"message", json::object{{"role", "assistant"},
                                                                     {"model", "m"},
                                                                     {"content", json::array{json::object{
                                                                                     {"type", "text"},
                                                                                     {"text", "Reading it now; this is a sentence of ordinary length for a reply."}}}},
                                                                     {"usage", json::object{{"input_tokens", 1000 + i}, {"output_tokens", 40}}}}}}}}}};
}

// One update as the realtime channel delivers it (after the Socket.IO frame,
// which net_bench measures), its content sealed with the session's key.
std::string newMessageUpdate(crypto::SessionEncryption& enc, const std::string& sid, long i) {
    const auto seq = static_cast<std::int64_t>(i + 1);
    const auto createdAt = static_cast<std::int64_t>(kT0) + i * 1000;
    return json::serialize(json::object{
        {"id", "cmupd" + std::to_string(i)},
        {"seq", 50'000 + i},
        {"body", json::object{{"t", "new-message"},
                              {"sid", sid},
                              {"message", json::object{{"id", "cmmsg" + std::to_string(i)},
                                                       {"seq", seq},
                                                       {"localId", nullptr},
                                                       {"content", json::object{{"t", "encrypted"}, {"c", enc.encryptRawRecord(outputLine(i))}}},
                                                       {"createdAt", createdAt},
                                                       {"updatedAt", createdAt}}}}},
        {"createdAt", createdAt}});
}

// A signed-in client with one session of `existing` messages open on a page.
struct OpenSession {
    boost::asio::io_context io;
    std::shared_ptr<crypto::Encryption> account;
    std::shared_ptr<crypto::SessionEncryption> enc;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<store::Publication> publication;
    async::AsyncLock lock{io.get_executor()};
    std::string sid = sessionId(0);
    std::size_t sentBytes = 0;
    std::size_t messageEvents = 0;

    explicit OpenSession(long existing) {
        const auto secret = crypto::randomKey();
        const auto answers = relayAnswers(secret, 1, 1);
        account = accountEncryption(secret);
        store::Store::Options options;
        options.executor = io.get_executor();
        store = std::make_unique<store::Store>(std::move(options));
        publication = std::make_unique<store::Publication>(
            io.get_executor(), [this](std::optional<store::Publication::ClientId>, std::string_view event, json::value data) {
                sentBytes += json::serialize(json::object{{"event", event}, {"data", std::move(data)}}).size();
                if (event == "messages.changed") ++messageEvents;
            });
        publication->attach(store.get());
        applySessionAnswer(*account, *store, answers.sessions);
        enc = account->getSessionEncryption(sid);
        std::vector<messages::NormalizedMessage> batch;
        for (long i = 0; i < existing; ++i) {
            if (auto n = messages::normalizeRawMessage("cmold" + std::to_string(i), std::nullopt, kT0 - 1e9 + i, outputLine(i)))
                batch.push_back(std::move(*n));
            if (batch.size() == 100) store->applyMessages(sid, std::exchange(batch, {}));
        }
        if (!batch.empty()) store->applyMessages(sid, std::move(batch));
        store->applyMessagesLoaded(sid);
        publication->subscribe(1, sid);
        io.poll();
        io.restart();
        publication->flush();
    }
};

// From the update's JSON text to the serialized events the bridge hands to the
// page: parse, decrypt, normalise, bump the session record, queue the message
// to the session's apply coroutine (its lock and the spawn included), apply it,
// and the end-of-turn publication (`store.changed` for the session record and
// `messages.changed` with the upsert).
void BM_NewMessageUpdateToBridgeEvent(benchmark::State& state) {
    const long existing = state.range(0);
    constexpr long kUpdates = 2000;
    OpenSession open(existing);
    std::vector<std::string> updates;
    updates.reserve(kUpdates);
    for (long i = 0; i < kUpdates; ++i) updates.push_back(newMessageUpdate(*open.enc, open.sid, existing + i));
    const std::size_t eventsBefore = open.messageEvents;
    const std::size_t bytesBefore = open.sentBytes;

    long next = 0;
    for (auto _ : state) {
        const auto data = json::parse(updates[static_cast<std::size_t>(next++)]);
        const auto container = formats::parseUpdateContainer(data);
        const auto update = formats::newMessageOf(*container);
        auto enc = open.account->getSessionEncryption(update->sid);
        const auto decrypted = enc->decryptMessage(update->message.message);
        auto normalized = messages::normalizeRawMessage(decrypted->id, decrypted->localId,
                                                        static_cast<double>(decrypted->createdAt), *decrypted->content);
        store::Session s = *open.store->session(update->sid);
        s.updatedAt = static_cast<double>(container->createdAt);
        s.seq = container->seq;
        std::set<std::string> before, after;
        for (const auto* a : open.store->getActiveSessions()) before.insert(a->id);
        open.store->applySessions({std::move(s)});
        for (const auto* a : open.store->getActiveSessions()) after.insert(a->id);

        std::vector<messages::NormalizedMessage> batch;
        batch.push_back(std::move(*normalized));
        boost::asio::co_spawn(
            open.io,
            [](OpenSession& o, std::vector<messages::NormalizedMessage> b) -> boost::asio::awaitable<void> {
                auto guard = co_await o.lock.lock();
                o.store->applyMessages(o.sid, std::move(b));
            }(open, std::move(batch)),
            boost::asio::detached);
        open.io.poll();  // the drain, then the publication's end-of-turn flush
        open.io.restart();
    }
    if (open.messageEvents - eventsBefore != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("not every update reached the page");
    state.counters["eventBytes"] = static_cast<double>(open.sentBytes - bytesBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NewMessageUpdateToBridgeEvent)->Arg(100)->Arg(10'000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

// ---- the hot path at scale: one update on the real path (the update's text,
// the plan `update_apply` makes, the store, the end-of-turn publication), with
// each of its sizes small and large side by side in one run.

namespace hot {

// A completed permission as the agent writes it into its state.
json::object answeredRequest(int i) {
    return json::object{{"tool", "Bash"},
                        {"arguments", json::object{{"command", "ls -la /home/user/projects/p" + std::to_string(i)}}},
                        {"createdAt", kT0 - 1e8 + i},
                        {"completedAt", kT0 - 1e8 + i + 500},
                        {"status", "approved"}};
}

json::object agentStateWith(int answered) {
    json::object done;
    for (int i = 0; i < answered; ++i) done.emplace("toolu_" + std::to_string(100000 + i), answeredRequest(i));
    return json::object{{"controlledByUser", false}, {"requests", json::object{}}, {"completedRequests", std::move(done)}};
}

// An account of `sessions` sessions whose first one, busy, holds `messages`
// messages and `answered` answered permissions, open on a page.
struct Account {
    boost::asio::io_context io;
    std::shared_ptr<crypto::Encryption> account;
    std::shared_ptr<crypto::SessionEncryption> enc;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<store::Publication> publication;
    std::string sid = sessionId(0);
    std::int64_t lastSeq = 0;
    std::size_t sentBytes = 0;
    std::size_t events = 0;

    Account(long messages, int answered, int sessions) {
        const auto secret = crypto::randomKey();
        account = accountEncryption(secret);
        std::map<std::string, std::optional<crypto::Key>> keys;
        for (int i = 0; i < sessions; ++i) keys.emplace(sessionId(i), crypto::randomKey());
        account->initializeSessions(keys);
        enc = account->getSessionEncryption(sid);
        store::Store::Options options;
        options.executor = io.get_executor();
        store = std::make_unique<store::Store>(std::move(options));
        publication = std::make_unique<store::Publication>(
            io.get_executor(), [this](std::optional<store::Publication::ClientId>, std::string_view event, json::value data) {
                sentBytes += json::serialize(json::object{{"event", event}, {"data", std::move(data)}}).size();
                ++events;
            });
        publication->attach(store.get());
        std::vector<store::Session> list;
        for (int i = 0; i < sessions; ++i) {
            store::Session s;
            s.id = sessionId(i);
            s.seq = 100 + i;
            s.createdAt = kT0 - i * 3'600'000.0;
            s.updatedAt = kT0 - i * 1'800'000.0;
            s.active = i % 10 == 0;
            s.activeAt = s.updatedAt;
            s.metadata = json::object{{"path", "/home/user/projects/p" + std::to_string(i % 25)},
                                      {"host", "box"},
                                      {"machineId", machineId(i % 20)},
                                      {"flavor", "claude"}};
            s.metadataVersion = 3;
            s.agentState = i == 0 ? agentStateWith(answered) : json::object{{"controlledByUser", false}};
            s.agentStateVersion = 2;
            list.push_back(std::move(s));
        }
        store->applySessions(std::move(list), store->sessionsVersion());
        store->applyReady();
        std::vector<messages::NormalizedMessage> batch;
        for (long i = 0; i < messages; ++i) {
            if (auto n = messages::normalizeRawMessage("cmold" + std::to_string(i), std::nullopt, kT0 - 1e9 + i, outputLine(i)))
                batch.push_back(std::move(*n));
            if (batch.size() == 100) store->applyMessages(sid, std::exchange(batch, {}));
        }
        if (!batch.empty()) store->applyMessages(sid, std::move(batch));
        store->applyMessagesLoaded(sid);
        publication->subscribe(1, sid);
        io.poll();
        io.restart();
        publication->flush();
        lastSeq = messages;
    }

    // One relay `new-message` update through the engine's steps; returns the
    // bytes of the events the page receives for it.
    std::size_t newMessage(const std::string& update) {
        const std::size_t before = sentBytes;
        const auto data = json::parse(update);
        const auto container = formats::parseUpdateContainer(data);
        const auto parsed = formats::newMessageOf(*container);
        auto plan = sync::planNewMessage(*store, *account, *container, *parsed, lastSeq);
        applyPlan(plan);
        lastSeq = parsed->message.message.seq;
        publication->flush();
        return sentBytes - before;
    }

    void applyPlan(sync::NewMessagePlan& plan) {
        if (plan.touch) store->touchSession(sid, *plan.touch);
        if (plan.direct) {
            std::vector<messages::NormalizedMessage> b;
            b.push_back(std::move(*plan.direct));
            store->applyMessages(sid, std::move(b));
        }
    }
};

// Times `op` on two fixtures in turn, `rounds` times each; reports both
// means, their ratio and the event bytes of the larger.
// This thread's CPU time in ns: on a loaded machine the wall clock also counts
// other processes' turns.
double threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

template <class Op>
void sideBySide(benchmark::State& state, Account& small, Account& large, Op op) {
    using clock = std::chrono::steady_clock;
    double smallNs = 0, largeNs = 0, smallCpu = 0, largeCpu = 0;
    std::size_t smallBytes = 0, largeBytes = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        auto c0 = threadCpuNs();
        auto t0 = clock::now();
        smallBytes += op(small);
        auto t1 = clock::now();
        auto c1 = threadCpuNs();
        largeBytes += op(large);
        auto t2 = clock::now();
        auto c2 = threadCpuNs();
        smallNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        largeNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        smallCpu += c1 - c0;
        largeCpu += c2 - c1;
        ++n;
    }
    state.counters["small_us"] = smallNs / n / 1000;
    state.counters["large_us"] = largeNs / n / 1000;
    state.counters["ratio"] = largeNs / smallNs;
    state.counters["small_cpu_us"] = smallCpu / n / 1000;
    state.counters["large_cpu_us"] = largeCpu / n / 1000;
    state.counters["cpu_ratio"] = largeCpu / smallCpu;
    state.counters["small_bytes"] = static_cast<double>(smallBytes) / n;
    state.counters["large_bytes"] = static_cast<double>(largeBytes) / n;
}

std::size_t oneNewMessage(Account& a) { return a.newMessage(newMessageUpdate(*a.enc, a.sid, a.lastSeq)); }

// One new message on a session of 1,000 vs 100,000 messages.
void BM_NewMessage_1kVs100kMessages(benchmark::State& state) {
    Account small(1'000, 0, 1), large(100'000, 0, 1);
    sideBySide(state, small, large, oneNewMessage);
}
BENCHMARK(BM_NewMessage_1kVs100kMessages)->Iterations(2000)->Unit(benchmark::kMillisecond);

// One new message on a session with no vs 1,000 answered permissions.
void BM_NewMessage_0Vs1000AnsweredPermissions(benchmark::State& state) {
    Account small(100, 0, 1), large(100, 1'000, 1);
    sideBySide(state, small, large, oneNewMessage);
}
BENCHMARK(BM_NewMessage_0Vs1000AnsweredPermissions)->Iterations(1000)->Unit(benchmark::kMillisecond);

// One new message on the busiest session of an account of 1 vs 1,000 sessions.
void BM_NewMessage_1Vs1000Sessions(benchmark::State& state) {
    Account small(100, 0, 1), large(100, 0, 1'000);
    sideBySide(state, small, large, oneNewMessage);
}
BENCHMARK(BM_NewMessage_1Vs1000Sessions)->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace hot

namespace hot {

std::vector<store::Session> plainSessions(int n) {
    std::vector<store::Session> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        store::Session s;
        s.id = sessionId(i);
        s.seq = 100 + i;
        s.createdAt = kT0 - i * 60'000.0;
        s.updatedAt = kT0 - i * 30'000.0;
        s.active = i % 50 == 0;
        s.activeAt = s.updatedAt;
        s.metadata = json::object{{"path", "/home/user/projects/p" + std::to_string(i % 25)},
                                  {"machineId", machineId(i % 20)}};
        s.agentState = json::object{{"controlledByUser", false}};
        out.push_back(std::move(s));
    }
    return out;
}

// A full list of 100,000 decoded sessions applied on a signed-in account: the
// longest single step the event loop takes for it (applying and publishing),
// and the whole.
void BM_FullList100kSessions_LongestStep(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const auto list = plainSessions(100'000);
    double longest = 0, longestCpu = 0, total = 0, totalCpu = 0;
    std::size_t steps = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        boost::asio::io_context io;
        store::Store::Options options;
        options.executor = io.get_executor();
        auto store = std::make_unique<store::Store>(std::move(options));
        std::size_t bytes = 0;
        store::Publication publication(io.get_executor(),
                                       [&](std::optional<store::Publication::ClientId>, std::string_view, json::value data) {
                                           bytes += json::serialize(data).size();
                                       });
        publication.attach(store.get());
        store->applyReady();
        auto copy = list;
        state.ResumeTiming();
        const auto start = clock::now();
        const double startCpu = threadCpuNs();
        auto stepStart = start;
        double stepStartCpu = startCpu;
        auto step = [&] {
            const auto now = clock::now();
            const double nowCpu = threadCpuNs();
            longest = std::max(longest, std::chrono::duration<double, std::milli>(now - stepStart).count());
            longestCpu = std::max(longestCpu, (nowCpu - stepStartCpu) / 1e6);
            stepStart = now;
            stepStartCpu = nowCpu;
            ++steps;
        };
        // As the engine applies a long list: parts of what it opens in one step
        // (fewer than this many records), each followed by a turn of the loop.
        constexpr std::size_t kPart = 256;
        store->beginSessionList(store->sessionsVersion());
        for (std::size_t at = 0; at < copy.size(); at += kPart) {
            std::vector<store::Session> part(std::make_move_iterator(copy.begin() + static_cast<std::ptrdiff_t>(at)),
                                             std::make_move_iterator(copy.begin() + static_cast<std::ptrdiff_t>(
                                                                                        std::min(at + kPart, copy.size()))));
            store->addSessionListPart(std::move(part));
            step();
            while (io.poll_one()) step();
        }
        while (!store->endSessionListStep(std::chrono::milliseconds(2))) {
            step();
            while (io.poll_one()) step();
        }
        step();
        while (io.poll_one()) step();
        total += std::chrono::duration<double, std::milli>(clock::now() - start).count();
        totalCpu += (threadCpuNs() - startCpu) / 1e6;
        ++n;
        if (store->sessions().size() != 100'000) state.SkipWithError("not every session arrived");
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["longest_step_ms"] = longest;
    state.counters["longest_step_cpu_ms"] = longestCpu;
    state.counters["total_ms"] = total / n;
    state.counters["total_cpu_ms"] = totalCpu / n;
    state.counters["steps"] = static_cast<double>(steps) / static_cast<double>(n);
}
BENCHMARK(BM_FullList100kSessions_LongestStep)->Iterations(2)->Unit(benchmark::kMillisecond);

// An update that moves an ended session to the top of the lists, in an account
// of 1,000 sessions: the cost of the store and the patch the pages get, and the
// size of that patch beside the lists whole.
void BM_SessionMovesToTop_1000Sessions(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    Account a(0, 0, 1'000);
    double at = kT0, ns = 0, cpu = 0;
    std::size_t bytes = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        store::SessionTouch touch;
        touch.updatedAt = at += 1'000;
        const std::string id = sessionId(static_cast<int>(1 + n % 999));
        const std::size_t before = a.sentBytes;
        const double c0 = threadCpuNs();
        const auto t0 = clock::now();
        a.store->touchSession(id, touch);
        a.publication->flush();
        ns += std::chrono::duration<double, std::nano>(clock::now() - t0).count();
        cpu += threadCpuNs() - c0;
        bytes += a.sentBytes - before;
        ++n;
    }
    state.counters["us"] = ns / n / 1000;
    state.counters["cpu_us"] = cpu / n / 1000;
    state.counters["event_bytes"] = static_cast<double>(bytes) / n;
    state.counters["whole_lists_bytes"] = static_cast<double>(json::serialize(store::toJson(*a.store->sessionsData())).size() +
                                                              json::serialize(store::toJson(*a.store->sessionListViewData())).size());
}
BENCHMARK(BM_SessionMovesToTop_1000Sessions)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace hot

namespace hot {

// A sub-agent's step: one more message of the sub-conversation under a Task
// that already holds `children` of them, on a session open on a page.
struct SubAgentRun {
    Account account{0, 0, 1};
    long next = 0;

    explicit SubAgentRun(long children) {
        messages::NormalizedMessage task;
        task.id = "task";
        task.role = messages::Role::Agent;
        task.createdAt = kT0;
        messages::NormalizedItem call;
        call.type = messages::ItemType::ToolCall;
        call.id = "task-call";
        call.name = "Task";
        call.input = json::object{{"prompt", "go"}, {"description", "Look around"}};
        task.items.push_back(std::move(call));
        std::vector<messages::NormalizedMessage> batch{std::move(task)};
        for (; next < children; ++next) {
            batch.push_back(step(next));
            if (batch.size() == 500) account.store->applyMessages(account.sid, std::exchange(batch, {}));
        }
        if (!batch.empty()) account.store->applyMessages(account.sid, std::move(batch));
        account.publication->flush();
    }

    static messages::NormalizedMessage step(long i) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "7e1c2a3b-0000-4000-8000-%012ld", i);
        char parent[40];
        std::snprintf(parent, sizeof parent, "7e1c2a3b-0000-4000-8000-%012ld", i - 1);
        messages::NormalizedMessage m;
        m.id = "sub" + std::to_string(i);
        m.role = messages::Role::Agent;
        m.createdAt = kT0 + static_cast<double>(i + 1);
        m.isSidechain = true;
        messages::NormalizedItem it;
        if (i == 0) {
            it.type = messages::ItemType::Sidechain;
            it.text = "go";
        } else {
            it.type = messages::ItemType::Text;
            it.text = "A sub-agent step of ordinary length, saying what it looked at.";
            it.parentUUID = parent;
        }
        it.uuid = uuid;
        m.items.push_back(std::move(it));
        return m;
    }

    std::size_t oneStep() {
        const std::size_t before = account.sentBytes;
        std::vector<messages::NormalizedMessage> batch;
        batch.push_back(step(next++));
        account.store->applyMessages(account.sid, std::move(batch));
        account.publication->flush();
        return account.sentBytes - before;
    }
};

// One sub-agent step under a Task of 100 vs 10,000 children: the store, the
// publication and the serialised events the page receives.
void BM_SubAgentStep_100Vs10kChildren(benchmark::State& state) {
    SubAgentRun small(100), large(10'000);
    sideBySide(state, small.account, large.account, [&](Account& a) { return &a == &small.account ? small.oneStep() : large.oneStep(); });
    // What one step sent when the Task went whole: the session's messages (the Task alone) as JSON.
    auto whole = [](Account& a) { return static_cast<double>(json::serialize(store::messagesJson(*a.store, a.sid)).size()); };
    state.counters["small_whole_bytes"] = whole(small.account);
    state.counters["large_whole_bytes"] = whole(large.account);
}
BENCHMARK(BM_SubAgentStep_100Vs10kChildren)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace hot
