// Projects: the sessions of one folder on one machine, which share one git
// status. The set follows the session list: whole, or a session at a time.
#pragma once

#include "git/git_status.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::git {

struct ProjectKey {
    std::string machineId;
    std::string path;
    std::string text() const { return machineId + ":" + path; }
    bool operator==(const ProjectKey&) const = default;
};

struct Project {
    std::string id;  // "project_<n>"
    ProjectKey key;
    std::vector<std::string> sessionIds;
    std::optional<json::value> machineMetadata;
    std::int64_t createdAt = 0, updatedAt = 0;
    std::optional<GitStatus> gitStatus;
    std::int64_t lastGitStatusUpdate = 0;
};

// Where a session runs, from its metadata; either may be absent.
struct SessionPlace {
    std::string sessionId;
    std::optional<std::string> machineId;
    std::optional<std::string> path;
};

class ProjectManager {
public:
    // The whole session list: sessions no longer present leave, every present
    // one joins the project of its (machine, folder), emptied projects go.
    void applySessions(const std::vector<SessionPlace>& sessions,
                       const std::map<std::string, json::value>& machineMetadata, std::int64_t nowMs);
    // One session's place as it changed (the same as the whole list with it
    // changed), and one that went.
    void placeSession(const SessionPlace& place, const std::map<std::string, json::value>& machineMetadata,
                      std::int64_t nowMs);
    void removeSession(const std::string& sessionId);
    // Machine metadata changed: every project takes its machine's.
    void applyMachineMetadata(const std::map<std::string, json::value>& machineMetadata);

    std::vector<const Project*> getProjects() const;  // newest updatedAt first
    const Project* getProject(const std::string& projectId) const;
    const Project* getProjectForSession(const std::string& sessionId) const;
    std::vector<std::string> getProjectSessions(const std::string& projectId) const;
    std::optional<GitStatus> getProjectGitStatus(const std::string& projectId) const;
    std::optional<GitStatus> getSessionProjectGitStatus(const std::string& sessionId) const;
    void updateSessionProjectGitStatus(const std::string& sessionId, std::optional<GitStatus> status,
                                       std::int64_t nowMs);
    void clear();

    // The session's place as last applied; nullopt for an unknown session.
    std::optional<SessionPlace> sessionPlace(const std::string& sessionId) const;

private:
    Project* projectOf(const std::string& sessionId);
    void leave(const std::string& sessionId);
    // Joins the project of `key`, made when it does not exist; its id.
    Project& join(const std::string& sessionId, const ProjectKey& key, std::int64_t nowMs);

    std::map<std::string, Project> projects_;               // by id
    std::map<std::string, std::string> projectByKey_;       // key text -> id
    std::map<std::string, std::string> projectBySession_;   // session -> id
    std::map<std::string, SessionPlace> places_;
    std::uint64_t counter_ = 0;
};

json::object toJson(const Project& project);

}  // namespace quorvel::git
