// The sessions slice of the store: sessions, machines, each session's reduced
// conversation and the two session lists, with its own change record.
#pragma once

#include "messages/agent_state.hpp"
#include "messages/normalized.hpp"
#include "messages/reducer.hpp"
#include "persistence/device_persistence.hpp"
#include "store/records.hpp"
#include "store/session_lists.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvel::store {

using MessagePtr = std::shared_ptr<const messages::Message>;

// One session's conversation. `messages` is newest `createdAt` first (equal
// times keep the order in which the messages first appeared).
class SessionMessages {
public:
    // A deque: new messages belong at the newest end, which is its front.
    using List = std::deque<MessagePtr>;
    const List& messages() const { return messages_; }
    const std::unordered_map<std::string, MessagePtr>& messagesMap() const { return map_; }
    const MessagePtr* find(std::string_view id) const;
    // The place of a message in `messages()`; its size when not held.
    std::size_t indexOf(std::string_view id) const;
    messages::ReducerState reducerState = messages::createReducer();
    bool isLoaded = false;
    // Local ids of messages sent from here that the relay has not accepted yet;
    // their echoes carry `pending`.
    std::unordered_set<std::string> pendingLocalIds;

    // Puts the reducer's output in place: changed messages replace their entries,
    // new ones are merged in by time. A message or two at the newest end costs
    // the batch; a large batch one pass over the list.
    void upsert(const std::vector<MessagePtr>& changed);

    // The session's agent state as the reducer last read it, parsed once per
    // version rather than once per message.
    struct ParsedAgentState {
        std::int64_t version = 0;
        messages::AgentState state;
    };
    std::optional<ParsedAgentState> agentState;

private:
    bool before(const MessagePtr& a, const MessagePtr& b) const;
    List messages_;
    std::unordered_map<std::string, MessagePtr> map_;
    std::unordered_map<std::string, std::uint64_t> ordinals_;
    std::uint64_t nextOrdinal_ = 0;
};

// What the sessions slice (sessions, machines, their conversations and the
// lists) changed.
struct SessionChanges {
    std::set<std::string> sessions;  // upserted whole
    // Sessions of which only the fields that move with activity changed (seq,
    // times, activity, thinking, usage, to-dos): published without the rest of
    // the record. A session in `sessions` is never here too.
    std::set<std::string> sessionActivity;
    std::set<std::string> removedSessions;
    std::set<std::string> machines;
    std::set<std::string> removedMachines;
    // Session id -> ids of changed messages (empty when only `isLoaded` moved).
    std::map<std::string, std::unordered_set<std::string>> messages;
    bool lists = false;
    bool ready = false;
    bool empty() const;
};

// One change of the session lists, as the publication passes it on.
struct ListsChange {
    std::uint64_t version = 0;  // the lists' version it leads to
    ListsEdits edits;           // rows moved in place
    // Or both lists rebuilt whole: as they were and as they are.
    bool rebuilt = false;
    std::shared_ptr<const SessionsData> flatBefore, flatAfter;
    std::shared_ptr<const SessionListViewData> groupedBefore, groupedAfter;
};

// What a pushed update or an activity event moves on a stored session.
struct SessionTouch {
    std::optional<std::int64_t> seq;
    std::optional<double> updatedAt;
    std::optional<bool> active;
    std::optional<double> activeAt;
    std::optional<bool> thinking;
    std::optional<double> thinkingAt;
};

class SessionsSlice {
public:
    struct Options {
        persistence::DevicePersistence* persistence = nullptr;
        Calendar calendar = Calendar::system();
        const messages::ReducerEnv* reducerEnv = nullptr;
        std::function<void()> changed;                    // after every action that changed something
        std::function<void(std::string_view)> forgotten;  // a session and what is kept for it went
    };
    explicit SessionsSlice(Options options);

    void applySessions(std::vector<Session> list, std::optional<std::uint64_t> fullListAsOf);
    // A full list too long for one turn of the loop, applied in parts: the same
    // rules as `applySessions(list, asOf)`, with the lists rebuilt, the
    // projects regrouped and the unlisted sessions removed at the end.
    void beginSessionList(std::uint64_t asOf);
    void addSessionListPart(std::vector<Session> part);
    void endSessionList();
    // The same end a step at a time, each about `budget` long: the removal of
    // unlisted sessions resumes where it stopped (changes made in between are
    // seen), the lists are built last, a run of rows per step. Until then the
    // lists stay as they were, whatever changes meanwhile. True once the list is done.
    bool endSessionListStep(std::chrono::steady_clock::duration budget);
    // Moves the fields of one stored session that activity moves, without a
    // copy of the record; false when the session is unknown.
    bool touchSession(std::string_view id, const SessionTouch& touch);
    std::uint64_t sessionsVersion() const { return sessionsVersion_; }
    void deleteSession(std::string_view id);
    void applyReady();
    struct AppliedMessages {
        std::vector<std::string> changed;
        bool hasReadyEvent = false;
    };
    AppliedMessages applyMessages(std::string_view sessionId, std::vector<messages::NormalizedMessage> batch);
    void applyMessagesLoaded(std::string_view sessionId);
    // Marks the echo of a message sent from here as waiting for the relay, or no
    // longer; an echo not yet applied takes the mark when it is.
    void setMessagePending(std::string_view sessionId, const std::string& localId, bool pending);
    void updateSessionDraft(std::string_view sessionId, std::string_view text);
    void updateSessionPermissionMode(std::string_view sessionId, std::string_view mode);
    void updateSessionModelMode(std::string_view sessionId, std::string_view mode);
    void applyMachines(std::vector<Machine> list, bool replace);
    void refreshDayHeaders();

    const SessionMap& sessions() const { return sessions_; }
    const Session* session(std::string_view id) const;
    const MachineMap& machines() const { return machines_; }
    const Machine* machine(std::string_view id) const;
    const SessionMessages* sessionMessages(std::string_view id) const;
    bool isDataReady() const { return isDataReady_; }
    // Shared and never changed in place: a publication holds on to what it sent.
    const std::shared_ptr<const SessionsData>& sessionsData() const { return sessionsData_; }
    const std::shared_ptr<const SessionListViewData>& sessionListViewData() const { return listViewData_; }
    // Moves on whenever either list changes.
    std::uint64_t listsVersion() const { return listsVersion_; }

    // What moved the projects since the hook last ran.
    struct ProjectsDelta {
        const std::set<std::string>& sessions;  // came, went or changed machine or folder
        bool machines = false;                  // machine metadata changed
    };
    // `delta` null: regroup every session.
    using ProjectsHook = std::function<void(const SessionMap& sessions,
                                            const std::map<std::string, json::value, std::less<>>& machines,
                                            const ProjectsDelta* delta)>;
    void setProjectsHook(ProjectsHook hook) {
        projectsHook_ = std::move(hook);
        projectsWhole_ = true;
    }

    // The changes of the lists since the version last reported sent, oldest
    // first: kept from the first `listsSent` on, until `stopListChanges`. While
    // a rebuilt pair is among them, sessions that move wait and follow it.
    const std::deque<ListsChange>& listChanges() const { return journal_; }
    void listsSent(std::uint64_t version);
    void stopListChanges();

    SessionChanges take();

private:
    SessionMessages& messagesEntry(const std::string& sessionId);
    // Stores listed records, keeping what the device and the conversation put on them.
    void upsertRecords(std::vector<Session>& list, bool firstLoad, const json::object& persistedDrafts,
                       const json::object& persistedModes, std::vector<std::string>& rerun);
    void regroupProjects();
    void noteProject(std::string_view id);
    void forgetSession(std::string_view id);
    Session* editSession(std::string_view id);
    void runReducer(const std::string& sessionId, SessionMessages& entry, std::vector<messages::NormalizedMessage> batch,
                    AppliedMessages* out);
    // The lists after sessions moved: their rows moved in place, or rebuilt
    // when that is due.
    void syncLists();
    void rebuildLists(std::int64_t today);
    void installLists(std::shared_ptr<SessionsData> flat, std::shared_ptr<SessionListViewData> grouped, std::int64_t today);
    void commitLists(ListsChange change);
    // Keeps the order and notes where the session's rows stood.
    void place(const Session& s);
    void unplace(std::string_view id);
    void markMoved(std::string_view id, std::optional<SessionOrder::Placed> was);
    const SessionOrder::Placed* listedAt(std::string_view id) const;
    void saveDrafts();
    void savePermissionModes();
    void changed();

    Options options_;
    SessionMap sessions_;
    MachineMap machines_;
    std::map<std::string, std::unique_ptr<SessionMessages>, std::less<>> messages_;
    SessionOrder order_;
    // Sessions whose rows are not where the order puts them, with the place
    // their rows stand at (none: not listed). Too many, or lists to be built
    // anyway, and the lists are rebuilt instead.
    std::map<std::string, std::optional<SessionOrder::Placed>, std::less<>> moved_;
    bool rebuildDue_ = true;
    std::size_t listedActive_ = 0;  // active sessions in the lists
    bool keepChanges_ = false;
    std::deque<ListsChange> journal_;
    std::size_t pendingRebuilds_ = 0;  // rebuilt pairs in the journal
    // The projects follow the sessions that came, went or changed their place,
    // and machine metadata; all at once after a first load or too many.
    bool projectsWhole_ = true;
    std::set<std::string> projectsMoved_;
    bool machinesMoved_ = false;
    std::uint64_t sessionsVersion_ = 0;
    // Session id -> the version that last added or changed it / deleted it.
    std::map<std::string, std::uint64_t, std::less<>> touchedAt_;
    std::map<std::string, std::uint64_t, std::less<>> deletedAt_;
    // Made non-const and changed in place while no one else holds them.
    std::shared_ptr<const SessionsData> sessionsData_;
    std::shared_ptr<const SessionListViewData> listViewData_;
    std::uint64_t listsVersion_ = 0;
    bool isDataReady_ = false;
    ProjectsHook projectsHook_;
    std::int64_t listDay_ = 0;  // the local day the lists were last built on
    SessionChanges changes_;
    struct ListInProgress {
        std::uint64_t asOf = 0;
        bool firstLoad = false;
        json::object drafts;  // kept on the device, read at a first load
        json::object modes;
        // The end, when done in steps: the walk's last id and the unlisted found.
        bool ending = false;
        std::optional<std::string> walkedTo;
        bool walked = false;
        std::vector<std::string> gone;
        std::size_t forgotten = 0;
        SessionOrder::Build lists;
    };
    std::optional<ListInProgress> list_;
};

}  // namespace quorvel::store
