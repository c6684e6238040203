// The new-session screen's state and its rules, without I/O: what is chosen
// when the screen opens, how each intent of the page changes the choice, which
// profiles are available on the chosen machine, and the texts of a failed
// start. The app glue feeds machines, sessions, settings, the agent catalogue
// and the machine's answers in; effects come back as values.
#pragma once

#include "agents/catalogue.hpp"
#include "profiles/profiles.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::newsession {

namespace json = boost::json;

using Option = agents::ModeOption;
struct AgentOptions {
    std::vector<Option> modes;
    std::vector<Option> models;
    std::string defaultModel;
};

struct Machine {
    std::string id;
    std::string displayName;  // empty when unset
    std::string host;
    std::string home;  // empty when unknown
    bool active = false;
};
struct SessionPlace {
    std::string machineId;
    std::string path;
    double createdAt = 0;
    double updatedAt = 0;
};
// Agent detection on one machine; timestamp 0 = not finished.
struct Detection {
    std::int64_t timestamp = 0;
    std::map<std::string, bool> present;  // absent = unknown
    bool missing(const std::string& agent) const {
        auto it = present.find(agent);
        return timestamp > 0 && it != present.end() && !it->second;
    }
};

// What the rest of the app provides.
struct World {
    json::object settings;
    std::vector<Machine> machines;
    std::vector<SessionPlace> sessions;
    std::function<AgentOptions(const std::string& agent)> options;
    std::int64_t nowMs = 0;
    bool experiments() const;
    const Machine* machine(const std::string& id) const;
};

struct State {
    bool open = false;
    std::optional<std::string> machineId;
    std::string path;
    std::string agent = "claude";
    std::string permissionMode = "default";
    std::optional<std::string> model;
    std::string profileId = "anthropic";
    std::string sessionType = "simple";
    std::string text;
    Detection detection;                // for the selected machine
    profiles::MachineValues values;     // the selected machine's values of referenced variables
    std::set<std::string> closedWarnings;  // closed for this visit only
    bool sending = false;
};

struct OpenParams {
    std::optional<std::string> prompt;
    std::optional<std::string> machineId;
    std::optional<std::string> path;
};

// The outcome of an intent.
struct Effects {
    json::object settingsDelta;  // empty: nothing to write
    bool draftChanged = false;   // the draft is to be written (debounced)
    bool machineChanged = false; // detection and variable values are to be fetched again
};

// Profiles on offer: built-ins, then user profiles; a user profile with a built-in id wins.
std::vector<profiles::Profile> profilesOnOffer(const World& world);
std::optional<profiles::Profile> findProfile(const World& world, const std::string& id);

std::string defaultFolder(const World& world, const std::string& machineId);
// The recent folders of a machine (from recent pairs, then its sessions, newest first).
std::vector<std::string> recentFolders(const World& world, const std::string& machineId);
// Machines of the user's sessions, newest first, each once.
std::vector<std::string> recentMachines(const World& world);
// "~" and "~/..." relative to the home; unchanged elsewhere.
std::string relativeToHome(const std::string& path, const std::string& home);
// A typed folder or favourite resolved against the home.
std::string resolveAgainstHome(const std::string& path, const std::string& home);

State openState(const World& world, const OpenParams& params, const std::optional<json::object>& draft);
// Applies one intent of the page; throws std::invalid_argument for an unknown one.
Effects applyIntent(State& state, const World& world, const json::object& intent);
// Detection finished for the selected machine: a missing agent falls back.
Effects applyDetection(State& state, const World& world, Detection detection);
// The agent or its option lists changed: keep the chosen mode and model valid.
void revalidateOptions(State& state, const World& world);

struct Availability {
    bool available = true;
    std::string reason;  // "requires-agent:..." or "cli-not-detected:<agent>"
};
Availability profileAvailability(const profiles::Profile& profile, const std::string& agent, const Detection& detection);
// Unavailable profiles cannot be chosen, except one that switches to its only agent.
bool profileSelectable(const profiles::Profile& profile, const std::string& agent, const Detection& detection,
                       const World& world);
std::string profileSubtitle(const profiles::Profile& profile, const Availability& availability,
                            const profiles::MachineValues& values);

// The names the environment query may ask for: non-secret references of every profile on offer.
std::vector<std::string> variablesToQuery(const World& world);

bool canSend(const State& state);
// The settings written in one change when a start begins.
json::object startSettingsDelta(const State& state, const World& world);
// The draft record the state gives.
json::object draftRecord(const State& state, std::int64_t nowMs);
// The user's text for a failed start.
std::string startFailureText(std::string_view failure);

// What the page draws.
json::object view(const State& state, const World& world);

}  // namespace quorvel::newsession
