#include "messages/reducer.hpp"

#include "messages/tools.hpp"

#include "schema/number.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <random>

namespace quorvel::messages {

namespace s = quorvel::schema;

// Gives the wire name of each state; a value outside the enum falls back to "running".
std::string_view toString(ToolState st) {
    switch (st) {
        case ToolState::Running: return "running";
        case ToolState::Completed: return "completed";
        case ToolState::Error: return "error";
    }
    return "running";
}

namespace {

// Makes 11 to 13 characters, each drawn uniformly from the ten digits and 26 lowercase letters,
// with a per-thread generator seeded once. Uniqueness is not checked here; `Run::freshId` retries
// on a clash.
std::string randomDisplayId() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::uniform_int_distribution<int> len(11, 13);
    std::uniform_int_distribution<int> digit(0, 35);
    std::string id(static_cast<std::size_t>(len(rng)), '0');
    for (auto& c : id) c = kDigits[digit(rng)];
    return id;
}

// Milliseconds since the epoch, as a double.
double wallClock() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// A text item that is exactly this prefix followed by one or more decimal digits is read as a
// limit event by `parseMessageAsEvent`.
constexpr std::string_view kLimitPrefix = "Claude AI usage limit reached|";

// Text and thinking items both become text messages; thinking is shown wrapped in asterisks.
bool isTextItem(const NormalizedItem& it) { return it.type == ItemType::Text || it.type == ItemType::Thinking; }

// The result given to a call that failed for a permission reason: {"error": reason}.
json::value errorResult(const std::string& reason) { return json::object{{"error", reason}}; }

// One run of `reducer`: the passes share the state, the clock and the marks.
class Run {
public:
    // Holds references only: the state and the environment must outlive the run, which lasts one
    // `go` call.
    Run(ReducerState& st, const ReducerEnv& env) : st_(st), env_(env) {}

    ReducerResult go(std::vector<NormalizedMessage> batch, const AgentState* agentState, bool agentStateChanged);

private:
    ReducerState& st_;
    const ReducerEnv& env_;
    // Display ids marked in this run, in first-mark order; pass J emits them in this order.
    std::vector<std::string> order_;
    // The ids already in `order_`, so a message that several passes change is emitted once, at its
    // first mark.
    std::unordered_set<std::string> marked_;
    // Read from the environment at most once per run, so every fallback time in one batch is the
    // same value.
    std::optional<double> now_;
    // Set when the batch held a ready event; ready events themselves are not shown.
    bool ready_ = false;

    double now() {
        if (!now_) now_ = env_.now();
        return *now_;
    }

    // A changed message is emitted at the end of the run and its cached snapshot dropped.
    void mark(const std::string& id) {
        // Dropping the snapshots first makes pass J's `convert` rebuild this message and every
        // starter call above it.
        touch(id);
        if (marked_.insert(id).second) order_.push_back(id);
    }
    // Drops the snapshot of a message and of every call whose children hold it.
    // A snapshot always has its children's snapshots, so the walk stops at the
    // first message that has none.
    void touch(const std::string& id) {
        auto it = st_.messages.find(id);
        if (it == st_.messages.end()) return;
        std::vector<ReducerMessage*> pending{&it->second};
        while (!pending.empty()) {
            ReducerMessage* x = pending.back();
            pending.pop_back();
            // The message asked for is always cleared; any other message without a snapshot ends
            // its branch of the walk.
            if (!x->snapshot && x->id != id) continue;
            x->snapshot.reset();
            // Only sub-agent children have a sidechain id. The calls that started their
            // conversation are the tool messages indexed under that id.
            if (!x->sidechainId) continue;
            auto starters = st_.toolMessagesByRealId.find(*x->sidechainId);
            if (starters == st_.toolMessagesByRealId.end()) continue;
            for (const auto& [seq, starter] : starters->second) pending.push_back(&st_.messages.at(starter));
        }
    }

    // Asks the environment for ids until one is non-empty and unused. From the ninth attempt on,
    // `nextSeq + attempt` is appended (nextSeq 40 on attempt 8 appends "48"), so a generator that
    // keeps repeating one id still yields a new one.
    std::string freshId() {
        for (unsigned attempt = 0;; ++attempt) {
            std::string id = attempt < 8 ? env_.newId() : env_.newId() + std::to_string(st_.nextSeq + attempt);
            if (!id.empty() && !st_.messages.contains(id)) return id;
        }
    }

    // Gives the message a display id and the next sequence number. A tool message with a record id
    // is also indexed under that id by sequence, so the first entry of a bucket is the
    // earliest-created call of that record.
    ReducerMessage& create(ReducerMessage m) {
        m.id = freshId();
        m.seq = st_.nextSeq++;
        if (m.tool && m.realID) st_.toolMessagesByRealId[*m.realID].emplace(m.seq, m.id);
        auto [it, inserted] = st_.messages.emplace(m.id, std::move(m));
        return it->second;
    }

    // Moves a tool message's index entry from its old record id to the new one and removes a
    // bucket left empty, so sub-agent lookups by record id find the call under the record that
    // carried it.
    void setRealId(ReducerMessage& m, const std::string& realId) {
        if (m.realID == realId) return;
        if (m.realID) {
            auto it = st_.toolMessagesByRealId.find(*m.realID);
            if (it != st_.toolMessagesByRealId.end()) {
                it->second.erase(m.seq);
                if (it->second.empty()) st_.toolMessagesByRealId.erase(it);
            }
        }
        m.realID = realId;
        st_.toolMessagesByRealId[realId].emplace(m.seq, m.id);
    }

    // Two-step lookup: the index maps a record id or tool call id to a display id, and an entry
    // whose message is gone yields null.
    ReducerMessage* byDisplayId(const std::unordered_map<std::string, std::string>& index, const std::string& key) {
        auto it = index.find(key);
        if (it == index.end()) return nullptr;
        auto m = st_.messages.find(it->second);
        return m == st_.messages.end() ? nullptr : &m->second;
    }

    bool tryTextUpdate(const NormalizedMessage& m);
    void createEvent(const NormalizedMessage& m, AgentEvent e);
    std::vector<NormalizedMessage> filterMainLine(std::vector<NormalizedMessage> main);
    void applyAgentState(const AgentState& agentState, const std::vector<NormalizedMessage>& main, bool changed);
    void texts(const std::vector<NormalizedMessage>& main);
    void toolCalls(const std::vector<NormalizedMessage>& main);
    void toolResults(const std::vector<NormalizedMessage>& main);
    void sidechain(const NormalizedMessage& m, const std::string& sidechainId);
    void usageRule(const json::object& usage, double at);
    void todoRule(const ToolCall& tool);
    std::shared_ptr<const Message> convert(const std::string& id);
};

// Applies a record that comes again as a single text or thinking item to the agent text message
// stored under its id. It returns true whenever that stored message is a plain agent text, changed
// or not, so the caller drops the record. The message is re-emitted only when its text or thinking
// flag differs, or when the record has meta.
bool Run::tryTextUpdate(const NormalizedMessage& m) {
    if (m.role != Role::Agent || m.items.size() != 1 || !isTextItem(m.items.front())) return false;
    ReducerMessage* stored = byDisplayId(st_.messageIds, m.id);
    // User texts, calls and events are never rewritten here, even under a matching id.
    if (!stored || stored->fromUser || stored->tool || stored->event) return false;
    const auto& item = m.items.front();
    bool thinking = item.type == ItemType::Thinking;
    std::string text = thinking ? "*" + item.text + "*" : item.text;
    if (stored->text != text || stored->isThinking != thinking || m.meta) {
        stored->text = std::move(text);
        stored->isThinking = thinking;
        stored->meta = m.meta;
        mark(stored->id);
    }
    return true;
}

// An event keeps its record id as `realID`, gets a fresh display id and is always emitted.
void Run::createEvent(const NormalizedMessage& m, AgentEvent e) {
    ReducerMessage r;
    r.realID = m.id;
    r.createdAt = m.createdAt;
    r.event = std::move(e);
    r.meta = m.meta;
    mark(create(std::move(r)).id);
}

// Pass C: duplicates, local echoes and status events leave the main line here.
std::vector<NormalizedMessage> Run::filterMainLine(std::vector<NormalizedMessage> main) {
    std::vector<NormalizedMessage> kept;
    kept.reserve(main.size());
    // Order matters here. An echo of a locally sent user message is dropped before the id check,
    // and a record whose id is already known goes to `tryTextUpdate` and then leaves, whatever
    // that returns.
    for (auto& m : main) {
        if (m.role == Role::User && m.localId && st_.localIds.contains(*m.localId)) continue;
        if (st_.messageIds.contains(m.id)) {
            tryTextUpdate(m);
            continue;
        }
        if (m.role == Role::Event) {
            if (m.event.type == AgentEvent::Type::Ready) {
                // Ready records are remembered so that a replay is dropped at the id check; they
                // only raise `ready_`.
                st_.messageIds[m.id] = m.id;
                ready_ = true;
                continue;
            }
            if (m.event.type == AgentEvent::Type::Message) {
                // Turn-start notices are recorded and hidden.
                if (m.event.message == "Turn started") {
                    st_.messageIds[m.id] = m.id;
                    continue;
                }
                bool reset = m.event.message == "Context was reset";
                if (reset || m.event.message == "Compaction completed") {
                    if (reset) st_.latestTodos = TodoSnapshot{json::array{}, m.createdAt};
                    UsageSnapshot zero;
                    zero.timestamp = m.createdAt;
                    st_.latestUsage = zero;
                }
            }
        }
        // Agent records that read as events, a limit notice or a title change, become event
        // messages at once and never reach the text or tool passes.
        if (auto e = parseMessageAsEvent(m)) {
            st_.messageIds[m.id] = m.id;
            createEvent(m, std::move(*e));
            continue;
        }
        kept.push_back(std::move(m));
    }
    return kept;
}

// Compares every field a completed request sets; `date`, which only a result sets, is left out.
bool samePermission(const ToolPermission& p, const CompletedRequest& c) {
    return p.status == c.status && p.reason == c.reason && p.mode == c.mode && p.allowedTools == c.allowedTools &&
           p.decision == c.decision;
}

// Pass D: permission requests from the agent state, keyed by tool call id.
void Run::applyAgentState(const AgentState& as, const std::vector<NormalizedMessage>& main, bool changed) {
    // Views into `as`, which outlives this pass.
    std::unordered_set<std::string_view> requestIds;

    for (const auto& [id, req] : as.requests) {
        requestIds.insert(id);
        // A request that is also completed is left to the completed loop below.
        if (as.completedIndex.contains(id)) continue;
        double created = req.createdAt ? *req.createdAt : now();
        // A call already shown gets a pending permission only if it has none. Otherwise a
        // placeholder call is built from the request's tool and arguments, which pass F joins to
        // the real call.
        if (ReducerMessage* m = byDisplayId(st_.toolIdToMessageId, id)) {
            if (m->tool && !m->tool->permission) {
                m->tool->permission = ToolPermission{id, PermissionStatus::Pending, {}, {}, {}, {}, {}};
                mark(m->id);
            }
        } else {
            ReducerMessage r;
            r.createdAt = created;
            ToolCall t;
            t.name = req.tool;
            t.input = req.arguments;
            t.createdAt = created;
            t.permission = ToolPermission{id, PermissionStatus::Pending, {}, {}, {}, {}, {}};
            r.tool = std::move(t);
            ReducerMessage& placed = create(std::move(r));
            st_.toolIdToMessageId[id] = placed.id;
            mark(placed.id);
        }
        // The entry is rewritten on every run while the request is open. Pass F builds a new call
        // from its arguments and time.
        st_.permissions[id] = PermissionEntry{req.tool, req.arguments, created, {}, PermissionStatus::Pending, {}, {}, {}, {}};
    }

    // `batchCalls` holds the calls of this batch that pass F has not placed yet; `touched` holds
    // every call or result id the batch mentions.
    std::unordered_set<std::string_view> batchCalls;
    std::vector<std::string_view> touched;  // calls and results of this batch
    for (const auto& m : main)
        if (m.role == Role::Agent)
            for (const auto& it : m.items) {
                if (it.type == ItemType::ToolCall) {
                    batchCalls.insert(it.id);
                    touched.push_back(it.id);
                } else if (it.type == ItemType::ToolResult) {
                    touched.push_back(it.toolUseId);
                }
            }

    // With the state unchanged since the last run, an answered request can only
    // act again on a call that a batch touched since: the last batch's calls and
    // results (the later passes of its run changed them) and this batch's.
    std::vector<std::size_t> visit;
    // A changed state revisits every completed request in index order. Otherwise only the recheck
    // set and this batch's calls are visited, sorted and deduplicated so they keep that order. If
    // the last batch touched index 1 and this batch calls indexes 2 and 1, visit is [1, 2].
    if (changed) {
        visit.resize(as.completedRequests.size());
        for (std::size_t i = 0; i < visit.size(); ++i) visit[i] = i;
    } else {
        auto add = [&](std::string_view id) {
            if (auto at = as.completedIndex.find(std::string(id)); at != as.completedIndex.end()) visit.push_back(at->second);
        };
        for (const auto& id : st_.permissionRecheck) add(id);
        for (auto id : batchCalls) add(id);
        std::sort(visit.begin(), visit.end());
        visit.erase(std::unique(visit.begin(), visit.end()), visit.end());
    }
    // The recheck set is replaced, not grown. It keeps only the calls and results of this batch
    // that have a completed request.
    st_.permissionRecheck.clear();
    for (auto id : touched)
        if (as.completedIndex.contains(std::string(id))) st_.permissionRecheck.emplace(id);

    for (std::size_t index : visit) {
        const auto& id = as.completedRequests[index].first;
        const auto& c = as.completedRequests[index].second;
        // Built only when needed, so `now()` is read only for requests with no time of their own.
        auto full = [&] {
            return PermissionEntry{c.tool,   c.arguments, c.createdAt ? *c.createdAt : now(), c.completedAt, c.status,
                                   c.reason, c.mode,      c.allowedTools,                     c.decision};
        };
        if (ReducerMessage* m = byDisplayId(st_.toolIdToMessageId, id)) {
            if (!m->tool) continue;
            ToolCall& t = *m->tool;
            // An approved call that has started is never reverted by the state.
            if (t.startedAt && t.permission && t.permission->status == PermissionStatus::Approved) continue;
            if (t.permission && t.permission->date) continue;  // the answer that came with the result wins
            if (t.permission && samePermission(*t.permission, c)) continue;
            // An existing permission keeps its earlier reason when the answer brings none, and its
            // date stays unset.
            if (t.permission) {
                t.permission->status = c.status;
                t.permission->mode = c.mode;
                t.permission->allowedTools = c.allowedTools;
                t.permission->decision = c.decision;
                if (c.reason) t.permission->reason = c.reason;
            } else {
                t.permission = ToolPermission{id, c.status, c.reason, c.mode, c.allowedTools, c.decision, {}};
            }
            // Any status other than approval ends a running call with an error, keeping a result
            // it already has.
            if (c.status != PermissionStatus::Approved && t.state == ToolState::Running) {
                t.state = ToolState::Error;
                t.completedAt = c.completedAt ? *c.completedAt : now();
                if (!t.result && c.reason) t.result = errorResult(*c.reason);
            }
            st_.permissions[id] = full();
            mark(m->id);
        } else if (batchCalls.contains(id)) {
            PermissionEntry partial = full();
            partial.mode.reset();
            partial.allowedTools.reset();
            partial.decision.reset();
            st_.permissions[id] = std::move(partial);
        } else if (requestIds.contains(id)) {
            // The request is still listed as open too, and the first loop has already handled it.
            continue;
        } else {
            // No call is known anywhere, so a finished call stands in for it. An approved one
            // shows "Approved" and is turned back to running by pass F if its real call arrives; a
            // denied one shows the reason.
            bool approved = c.status == PermissionStatus::Approved;
            PermissionEntry entry = full();
            ToolCall t;
            t.name = c.tool;
            t.state = approved ? ToolState::Completed : ToolState::Error;
            t.input = c.arguments;
            t.createdAt = entry.createdAt;
            t.completedAt = c.completedAt ? *c.completedAt : now();
            if (approved) t.result = json::value("Approved");
            else if (c.reason) t.result = errorResult(*c.reason);
            t.permission = ToolPermission{id, c.status, c.reason, c.mode, c.allowedTools, c.decision, {}};
            ReducerMessage r;
            r.createdAt = entry.createdAt;
            r.tool = std::move(t);
            ReducerMessage& placed = create(std::move(r));
            st_.toolIdToMessageId[id] = placed.id;
            st_.permissions[id] = std::move(entry);
            mark(placed.id);
        }
    }
}

// Keeps only the newest usage: a record at or before the stored time is ignored. Missing or
// non-numeric counts read as 0. Context size is cache creation plus cache read plus input, e.g.
// 200 + 3000 + 10 = 3210; output tokens are not counted.
void Run::usageRule(const json::object& u, double at) {
    if (st_.latestUsage && !(at > st_.latestUsage->timestamp)) return;
    auto num = [&](std::string_view key) {
        const json::value* v = u.if_contains(key);
        auto n = v ? s::toNumber(*v) : std::nullopt;
        return n ? *n : 0.0;
    };
    UsageSnapshot next;
    next.inputTokens = num("input_tokens");
    next.outputTokens = num("output_tokens");
    next.cacheCreation = num("cache_creation_input_tokens");
    next.cacheRead = num("cache_read_input_tokens");
    next.contextSize = next.cacheCreation + next.cacheRead + next.inputTokens;
    next.timestamp = at;
    st_.latestUsage = next;
}

void Run::todoRule(const ToolCall& t) {
    if (t.name != "TodoWrite" || t.state != ToolState::Running || !t.input || !t.input->is_object()) return;
    const json::value* todos = t.input->get_object().if_contains("todos");
    if (!todos || todos->is_null()) return;
    if (st_.latestTodos && !(t.createdAt > st_.latestTodos->timestamp)) return;
    st_.latestTodos = TodoSnapshot{*todos, t.createdAt};
}

// Pass E.
void Run::texts(const std::vector<NormalizedMessage>& main) {
    // Pass E creates user and agent text messages; tool items wait for passes F and G.
    for (const auto& m : main) {
        if (m.role == Role::User) {
            // A user record is skipped when its local id or its record id is already known.
            if ((m.localId && st_.localIds.contains(*m.localId)) || st_.messageIds.contains(m.id)) continue;
            ReducerMessage r;
            r.realID = m.id;
            r.fromUser = true;
            r.createdAt = m.createdAt;
            r.text = m.text;
            r.meta = m.meta;
            const std::string& id = create(std::move(r)).id;
            if (m.localId) st_.localIds[*m.localId] = id;
            st_.messageIds[m.id] = id;
            mark(id);
        } else if (m.role == Role::Agent) {
            // Usage is read from every agent record, even one with no text.
            if (m.usage) usageRule(*m.usage, m.createdAt);
            std::string last;
            // Each text or thinking item becomes its own display message, in item order.
            for (const auto& item : m.items) {
                if (!isTextItem(item)) continue;
                bool thinking = item.type == ItemType::Thinking;
                ReducerMessage r;
                r.realID = m.id;
                r.createdAt = m.createdAt;
                r.text = thinking ? "*" + item.text + "*" : item.text;
                r.isThinking = thinking;
                r.meta = m.meta;
                last = create(std::move(r)).id;
                mark(last);
            }
            // A record that is one text item maps to that message's display id, which lets
            // `tryTextUpdate` find it later. Any other record maps to its own id, which only marks
            // it as seen.
            bool single = m.items.size() == 1 && isTextItem(m.items.front());
            st_.messageIds[m.id] = single ? last : m.id;
        }
    }
}

// Finishes a call from a result item: the error flag gives the state, the content (possibly
// absent) becomes the result, and the record's time is the completion time. An answer carried by
// the result sets `date`, which makes pass D leave the call alone. Any answer other than
// "approved" counts as denied; an existing reason is kept, and the decision is replaced only when
// the result has one.
void completeTool(ToolCall& t, const NormalizedItem& result, double at) {
    t.state = result.isError ? ToolState::Error : ToolState::Completed;
    t.result = result.content;
    t.completedAt = at;
    if (!result.permissions) return;
    const auto& q = *result.permissions;
    PermissionStatus status = q.result == "approved" ? PermissionStatus::Approved : PermissionStatus::Denied;
    if (t.permission) {
        auto& p = *t.permission;
        p.id = result.toolUseId;
        p.status = status;
        p.date = q.date;
        p.mode = q.mode;
        p.allowedTools = q.allowedTools;
        if (q.decision) p.decision = q.decision;
    } else {
        t.permission = ToolPermission{result.toolUseId, status, {}, q.mode, q.allowedTools, q.decision, q.date};
    }
}

// Pass F.
void Run::toolCalls(const std::vector<NormalizedMessage>& main) {
    // Pass F places each tool call. A known call, a placeholder from pass D or one from an earlier
    // record, is updated in place. A new call takes its arguments and creation time from a
    // recorded permission entry when there is one.
    for (const auto& m : main) {
        if (m.role != Role::Agent) continue;
        for (const auto& item : m.items) {
            if (item.type != ItemType::ToolCall) continue;
            if (ReducerMessage* existing = byDisplayId(st_.toolIdToMessageId, item.id)) {
                if (!existing->tool) continue;
                // The call takes this record's id, so sub-agents started by this record find it as
                // their starter.
                setRealId(*existing, m.id);
                ToolCall& t = *existing->tool;
                t.description = item.description;
                t.startedAt = m.createdAt;
                if (t.permission && t.permission->status == PermissionStatus::Approved && t.state == ToolState::Completed) {
                    t.state = ToolState::Running;  // an approval placeholder meets its real call
                    t.completedAt.reset();
                    t.result.reset();
                }
                mark(existing->id);
                todoRule(t);
                continue;
            }
            auto entry = st_.permissions.find(item.id);
            const PermissionEntry* e = entry == st_.permissions.end() ? nullptr : &entry->second;
            ToolCall t;
            t.name = item.name;
            t.input = e ? e->arguments : item.input;
            t.createdAt = e ? e->createdAt : m.createdAt;
            t.startedAt = m.createdAt;
            t.description = item.description;
            // A call whose recorded answer is not approval is created already failed. It is
            // finished at the answer's time or, lacking one, at the record's time.
            if (e) {
                t.permission = ToolPermission{item.id, e->status, e->reason, e->mode, e->allowedTools, e->decision, {}};
                if (e->status != PermissionStatus::Approved) {
                    t.state = ToolState::Error;
                    t.completedAt = e->completedAt ? *e->completedAt : m.createdAt;
                    if (e->reason) t.result = errorResult(*e->reason);
                }
            }
            ReducerMessage r;
            r.realID = m.id;
            r.createdAt = m.createdAt;
            r.meta = m.meta;
            r.tool = std::move(t);
            ReducerMessage& placed = create(std::move(r));
            st_.toolIdToMessageId[item.id] = placed.id;
            mark(placed.id);
            todoRule(*placed.tool);
        }
    }
}

// Pass G: the first result of a running call wins; results of unseen calls are dropped.
void Run::toolResults(const std::vector<NormalizedMessage>& main) {
    for (const auto& m : main) {
        if (m.role != Role::Agent) continue;
        for (const auto& item : m.items) {
            if (item.type != ItemType::ToolResult) continue;
            ReducerMessage* r = byDisplayId(st_.toolIdToMessageId, item.toolUseId);
            // Results of finished or failed calls are ignored, so a result arriving after a denial
            // does not overwrite it.
            if (!r || !r->tool || r->tool->state != ToolState::Running) continue;
            completeTool(*r->tool, item, m.createdAt);
            mark(r->id);
        }
    }
}

// Pass H, for one sub-agent message.
void Run::sidechain(const NormalizedMessage& m, const std::string& sid) {
    // Each sub-agent record is handled once; its id is marked as seen.
    if (st_.messageIds.contains(m.id)) return;
    st_.messageIds[m.id] = m.id;
    // The children of one sub-agent conversation, in arrival order. Pointers into `messages` stay
    // valid because map elements do not move on insertion.
    std::vector<ReducerMessage*>& list = st_.sidechains[sid];

    auto starter = st_.toolMessagesByRealId.find(sid);
    // A child sits one level below the earliest call that started it, or at 1 while that call is
    // unknown; `convert` cuts levels at `kMaxChildDepth`.
    int depth = 1;
    if (starter != st_.toolMessagesByRealId.end() && !starter->second.empty())
        depth = st_.messages.at(starter->second.begin()->second).depth + 1;
    // Every child keeps its record's id, time and meta and is tagged with the conversation id.
    // Tool children are therefore indexed by that record id and can start nested sub-agents.
    auto child = [&](ReducerMessage r) -> ReducerMessage& {
        r.realID = m.id;
        r.depth = depth;
        r.createdAt = m.createdAt;
        r.meta = m.meta;
        r.isChild = true;
        r.sidechainId = sid;
        ReducerMessage& placed = create(std::move(r));
        list.push_back(&placed);
        return placed;
    };

    // A record that opens with a sidechain item carries the sub-agent's prompt, shown as a user
    // text child; its other items are not read.
    if (m.role == Role::Agent && !m.items.empty() && m.items.front().type == ItemType::Sidechain) {
        ReducerMessage r;
        r.fromUser = true;
        r.text = m.items.front().text;
        child(std::move(r));
    } else if (m.role == Role::Agent) {
        for (const auto& item : m.items) {
            if (isTextItem(item)) {
                bool thinking = item.type == ItemType::Thinking;
                ReducerMessage r;
                r.text = thinking ? "*" + item.text + "*" : item.text;
                r.isThinking = thinking;
                child(std::move(r));
            } else if (item.type == ItemType::ToolCall) {
                ToolCall t;
                t.name = item.name;
                t.input = item.input;
                t.createdAt = m.createdAt;
                t.description = item.description;
                // A child call shares the main-line call's permission, and a running main-line
                // call also takes this start time and description.
                ReducerMessage* main = byDisplayId(st_.toolIdToMessageId, item.id);
                if (main && main->tool && main->tool->permission) {
                    t.permission = main->tool->permission;
                    if (main->tool->state == ToolState::Running) {
                        main->tool->startedAt = m.createdAt;
                        main->tool->description = item.description;
                        mark(main->id);
                    }
                }
                ReducerMessage r;
                r.tool = std::move(t);
                st_.sidechainToolIdToMessageId[item.id] = child(std::move(r)).id;
            } else if (item.type == ItemType::ToolResult) {
                // A result completes both the child copy and the main-line call of the same id,
                // each only while it is running. The child is only touched, because children are
                // shown through their starter.
                ReducerMessage* side = byDisplayId(st_.sidechainToolIdToMessageId, item.toolUseId);
                if (side && side->tool && side->tool->state == ToolState::Running) {
                    completeTool(*side->tool, item, m.createdAt);
                    touch(side->id);
                }
                ReducerMessage* main = byDisplayId(st_.toolIdToMessageId, item.toolUseId);
                if (main && main->tool && main->tool->state == ToolState::Running) {
                    completeTool(*main->tool, item, m.createdAt);
                    mark(main->id);
                }
            }
        }
    }

    // Re-emit the call that started this sub-agent, with its grown children. When
    // that call is itself inside a sub-agent conversation, the main-line call above
    // it is emitted instead: children never reach the screen on their own.
    std::unordered_set<std::string> seen;
    // Climbs through starters that are themselves children, clearing their snapshots, until it
    // reaches a main-line starter to mark. `seen` stops the climb on a cycle of conversation ids,
    // and a missing starter ends it with nothing emitted.
    std::string at = sid;
    while (seen.insert(at).second) {
        auto starters = st_.toolMessagesByRealId.find(at);
        if (starters == st_.toolMessagesByRealId.end() || starters->second.empty()) return;
        const ReducerMessage& starter = st_.messages.at(starters->second.begin()->second);
        if (!starter.isChild) {
            mark(starter.id);
            return;
        }
        touch(starter.id);
        at = *starter.sidechainId;
    }
}

// Builds (or reuses) the snapshot of a message; children are cached snapshots.
// Iterative, cycle-safe and cut at kMaxChildDepth.
std::shared_ptr<const Message> Run::convert(const std::string& rootId) {
    // Only tool messages have children: those of the conversation keyed by the call's record id.
    auto childList = [&](const ReducerMessage& r) -> const std::vector<ReducerMessage*>* {
        if (!r.tool || !r.realID) return nullptr;
        auto it = st_.sidechains.find(*r.realID);
        return it == st_.sidechains.end() ? nullptr : &it->second;
    };
    // Builds one snapshot from the message and its children's cached snapshots; `height` becomes 1
    // plus the tallest child kept.
    auto build = [&](const ReducerMessage& r, int& height) {
        auto out = std::make_shared<Message>();
        out->id = r.id;
        out->createdAt = r.createdAt;
        out->meta = r.meta;
        height = 1;
        if (r.event) {
            out->kind = Message::Kind::AgentEvent;
            out->event = r.event;
        } else if (r.tool) {
            out->kind = Message::Kind::ToolCall;
            out->tool = r.tool;
            if (const auto* children = childList(r)) {
                out->children.reserve(children->size());
                for (const ReducerMessage* c : *children) {
                    // The depth cut keeps the top of a deep tree; the height check is a
                    // backstop for trees whose levels arrived out of order (or in a cycle).
                    if (!c->snapshot || c->height >= kMaxChildDepth || c->depth >= kMaxChildDepth) continue;
                    out->children.push_back(c->snapshot);
                    height = std::max(height, c->height + 1);
                }
            }
        } else if (r.fromUser) {
            out->kind = Message::Kind::UserText;
            // User text also shows `displayText` from its meta when that is a non-empty string.
            out->text = r.text.value_or("");
            if (r.meta) {
                const json::value* d = r.meta->if_contains("displayText");
                if (d && d->is_string() && !d->get_string().empty()) out->displayText = std::string(d->get_string());
            }
        } else {
            out->kind = Message::Kind::AgentText;
            out->text = r.text.value_or("");
            out->isThinking = r.isThinking;
        }
        return std::shared_ptr<const Message>(std::move(out));
    };

    auto root = st_.messages.find(rootId);
    if (root == st_.messages.end()) return nullptr;
    // Only children keep snapshots, so a main-line message is rebuilt on each conversion while its
    // unchanged children are reused.
    if (root->second.snapshot) return root->second.snapshot;

    struct Frame {
        ReducerMessage* message;
        bool expanded = false;
    };
    // Post-order walk: a frame is first expanded, pushing its unconverted children in reverse so
    // they are built in list order, and is built once they are done.
    std::vector<Frame> stack{{&root->second}};
    root->second.converting = true;
    std::shared_ptr<const Message> result;
    while (!stack.empty()) {
        ReducerMessage* r = stack.back().message;
        if (!stack.back().expanded) {
            stack.back().expanded = true;
            if (const auto* children = childList(*r)) {
                for (auto it = children->rbegin(); it != children->rend(); ++it) {
                    ReducerMessage* c = *it;
                    // A child with a snapshot is reused. One already on the stack (a cycle) or too
                    // deep is not pushed, and `build` leaves out any child that has no snapshot.
                    if (c->snapshot || c->converting || c->depth >= kMaxChildDepth) continue;
                    c->converting = true;
                    stack.push_back({c});
                }
            }
            continue;
        }
        stack.pop_back();
        r->converting = false;
        int height = 1;
        auto snapshot = build(*r, height);
        // Only children cache their snapshot and height; the root's snapshot is just returned.
        if (r->isChild) {
            r->snapshot = snapshot;
            r->height = height;
        }
        if (stack.empty()) result = std::move(snapshot);
    }
    return result;
}

// The pass order is required. C drops what must not be placed, D's permission entries must exist
// before F builds calls, calls (F) must come before their results (G), and main-line calls before
// sub-agent records look for their starters (H).
ReducerResult Run::go(std::vector<NormalizedMessage> batch, const AgentState* agentState, bool agentStateChanged) {
    // Pass A: in-place text updates.
    std::vector<NormalizedMessage> rest;
    rest.reserve(batch.size());
    for (auto& m : batch) {
        // A known id is tried as a text update before tracing, so an applied update never reaches
        // the tracer; otherwise the record goes on.
        if (st_.messageIds.contains(m.id) && tryTextUpdate(m)) continue;
        rest.push_back(std::move(m));
    }

    // Pass B: tracing.
    std::vector<NormalizedMessage> main;
    std::vector<TracedMessage> side;
    // The tracer's state persists across runs; a record it assigns to a sub-agent carries that
    // conversation's id.
    for (auto& t : traceMessages(st_.tracerState, std::move(rest))) {
        if (t.sidechainId) side.push_back(std::move(t));
        else main.push_back(std::move(t.message));
    }

    main = filterMainLine(std::move(main));                   // C
    if (agentState) applyAgentState(*agentState, main, agentStateChanged);  // D
    texts(main);                                              // E
    toolCalls(main);                                          // F
    toolResults(main);                                        // G
    for (const auto& t : side) sidechain(t.message, *t.sidechainId);  // H
    // Event records left in the main line become messages last, after everything else in the
    // batch.
    for (const auto& m : main)                                // I
        if (m.role == Role::Event) createEvent(m, m.event);

    ReducerResult result;  // J
    result.messages.reserve(order_.size());
    for (const auto& id : order_)
        if (auto msg = convert(id)) result.messages.push_back(std::move(msg));
    if (st_.latestTodos) result.todos = st_.latestTodos->todos;
    if (st_.latestUsage) result.usage = st_.latestUsage;
    result.hasReadyEvent = ready_;
    return result;
}

// Absent numbers are written as JSON null, so the key is always present.
json::value optionalNumber(const std::optional<double>& n) { return n ? s::jsonNumber(*n) : json::value(nullptr); }

}  // namespace

// One shared environment: wall-clock milliseconds and random display ids.
const ReducerEnv& systemReducerEnv() {
    static const ReducerEnv env{wallClock, randomDisplayId};
    return env;
}

ReducerState createReducer() { return ReducerState{}; }

ReducerResult reducer(ReducerState& state, std::vector<NormalizedMessage> batch, const AgentState* agentState,
                      const ReducerEnv& env) {
    // Without the flag, the agent state counts as changed, so every completed request is
    // revisited.
    return Run(state, env).go(std::move(batch), agentState, true);
}

ReducerResult reducer(ReducerState& state, std::vector<NormalizedMessage> batch, const AgentState* agentState,
                      bool agentStateChanged, const ReducerEnv& env) {
    return Run(state, env).go(std::move(batch), agentState, agentStateChanged);
}

// Reads a main-line agent record as an event, and the first item that qualifies decides. A text
// item must be the limit prefix followed only by decimal digits, so the prefix then "42" gives a
// limit event ending at 42. A title-change tool call with a string title gives a status message
// quoting the new title.
std::optional<AgentEvent> parseMessageAsEvent(const NormalizedMessage& m) {
    if (m.role != Role::Agent || m.isSidechain) return std::nullopt;
    for (const auto& item : m.items) {
        if (item.type == ItemType::Text) {
            std::string_view t = item.text;
            if (!t.starts_with(kLimitPrefix)) continue;
            std::string_view digits = t.substr(kLimitPrefix.size());
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            AgentEvent e;
            e.type = AgentEvent::Type::LimitReached;
            e.endsAt = std::strtod(std::string(digits).c_str(), nullptr);
            return e;
        }
        if (item.type == ItemType::ToolCall && item.name == "mcp__zelto__change_title" && item.input &&
            item.input->is_object()) {
            const json::value* title = item.input->get_object().if_contains("title");
            if (!title || !title->is_string()) continue;
            AgentEvent e;
            e.type = AgentEvent::Type::Message;
            e.message = "Title changed to \"" + std::string(title->get_string()) + "\"";
            return e;
        }
    }
    return std::nullopt;
}

// `startedAt`, `completedAt` and `description` are always written, as null when absent; `input`,
// `result` and each permission field appear only when set.
json::object toJson(const ToolCall& t) {
    json::object o{{"name", t.name}, {"state", toString(t.state)}};
    if (t.input) o["input"] = *t.input;
    o["createdAt"] = s::jsonNumber(t.createdAt);
    o["startedAt"] = optionalNumber(t.startedAt);
    o["completedAt"] = optionalNumber(t.completedAt);
    o["description"] = t.description ? json::value(*t.description) : json::value(nullptr);
    if (t.result) o["result"] = *t.result;
    if (t.permission) {
        const auto& p = *t.permission;
        json::object perm{{"id", p.id}, {"status", toString(p.status)}};
        if (p.reason) perm["reason"] = *p.reason;
        if (p.mode) perm["mode"] = *p.mode;
        if (p.allowedTools) {
            json::array a;
            for (const auto& x : *p.allowedTools) a.emplace_back(x);
            perm["allowedTools"] = std::move(a);
        }
        if (p.decision) perm["decision"] = *p.decision;
        if (p.date) perm["date"] = s::jsonNumber(*p.date);
        o["permission"] = std::move(perm);
    }
    return o;
}

namespace {

// Everything of a message but its children and meta.
json::object ownFieldsJson(const Message& m, const std::optional<std::string>& workingDir) {
    json::object o;
    switch (m.kind) {
        // Text and call kinds always carry `localId` as null, and events carry no `localId`.
        case Message::Kind::UserText:
            o = {{"kind", "user-text"}, {"id", m.id}, {"localId", nullptr}, {"createdAt", s::jsonNumber(m.createdAt)}, {"text", m.text}};
            if (m.displayText) o["displayText"] = *m.displayText;
            if (m.pending) o["pending"] = true;
            break;
        case Message::Kind::AgentText:
            o = {{"kind", "agent-text"}, {"id", m.id}, {"localId", nullptr}, {"createdAt", s::jsonNumber(m.createdAt)}, {"text", m.text}};
            if (m.isThinking) o["isThinking"] = true;
            break;
        case Message::Kind::ToolCall: {
            o = {{"kind", "tool-call"}, {"id", m.id}, {"localId", nullptr}, {"createdAt", s::jsonNumber(m.createdAt)}};
            json::object tool = m.tool ? toJson(*m.tool) : json::object{};
            // The presentation is derived from the call, the working directory and its children.
            if (m.tool) tool["presentation"] = tools::describeTool(*m.tool, {workingDir, &m.children}).toJson();
            o["tool"] = std::move(tool);
            break;
        }
        case Message::Kind::AgentEvent:
            o = {{"kind", "agent-event"}, {"id", m.id}, {"createdAt", s::jsonNumber(m.createdAt)}};
            o["event"] = m.event ? m.event->toJson() : json::object{};
            break;
    }
    return o;
}

}  // namespace

// Children are at most kMaxChildDepth deep, so this recursion is bounded.
json::value toJson(const Message& m, const std::optional<std::string>& workingDir) {
    json::object o = ownFieldsJson(m, workingDir);
    if (m.kind == Message::Kind::ToolCall) {
        // Tool calls always carry a `children` array, even an empty one.
        json::array children;
        children.reserve(m.children.size());
        for (const auto& c : m.children) children.push_back(toJson(*c, workingDir));
        o["children"] = std::move(children);
    }
    if (m.meta) o["meta"] = *m.meta;
    return o;
}

// Children are shared snapshots that the reducer replaces when they change, so
// an unchanged child is the same pointer: the walk compares pointers and
// converts only what is new or changed.
std::optional<json::object> toJsonChange(const Message& before, const Message& after,
                                         const std::optional<std::string>& workingDir) {
    // No change form applies unless both sides are the same tool call.
    if (before.kind != Message::Kind::ToolCall || after.kind != Message::Kind::ToolCall || before.id != after.id)
        return std::nullopt;
    const auto& was = before.children;
    const auto& now = after.children;
    // Children only grow or change in place. A shorter list, or a different id at a shared
    // position, means no change form.
    if (was.size() > now.size()) return std::nullopt;
    json::array upserts;
    // Before [a, b] and after [a, b', c]: a is the same pointer and skipped, b' goes as its own
    // change or in full, and c goes in full.
    for (std::size_t i = 0; i < was.size(); ++i) {
        if (was[i] == now[i]) continue;
        if (was[i]->id != now[i]->id) return std::nullopt;
        if (auto change = toJsonChange(*was[i], *now[i], workingDir))
            upserts.emplace_back(std::move(*change));
        else
            upserts.push_back(toJson(*now[i], workingDir));
    }
    for (std::size_t i = was.size(); i < now.size(); ++i) upserts.push_back(toJson(*now[i], workingDir));
    // The parent's own fields are always sent in full, with `childrenUpserts` in place of
    // `children`, even when no child changed.
    json::object o = ownFieldsJson(after, workingDir);
    o["childrenUpserts"] = std::move(upserts);
    if (after.meta) o["meta"] = *after.meta;
    return o;
}

}  // namespace quorvel::messages
