/*
 * Groups sessions into projects by machine id and folder, so that sessions in the same folder
 * share one git status. Three maps must agree: projects_ by id, projectByKey_ from key text to id,
 * and projectBySession_ from session to id. places_ holds each session's last applied place apart
 * from membership. Sessions move only through join and leave: join creates a project for its first
 * member, and leave deletes it when the last member goes. applySessions reconciles against a full
 * list and placeSession against one change; both skip sessions whose key is unchanged.
 */
#include "git/project_manager.hpp"

#include <algorithm>
#include <set>

namespace quorvel::git {

namespace {

std::optional<ProjectKey> keyOf(const SessionPlace& s) {
    // Both parts must be present and non-empty. A session lacking either keeps its place in
    // places_ but belongs to no project.
    if (s.machineId && s.path && !s.machineId->empty() && !s.path->empty()) return ProjectKey{*s.machineId, *s.path};
    return std::nullopt;
}

}  // namespace

void ProjectManager::leave(const std::string& sessionId) {
    auto it = projectBySession_.find(sessionId);
    if (it == projectBySession_.end()) return;
    // Ids in projectBySession_ always name a live project, so at() finds it.
    auto& project = projects_.at(it->second);
    std::erase(project.sessionIds, sessionId);
    if (project.sessionIds.empty()) {
        // Dropping the key entry means a later join with the same key creates a new project with a
        // new id.
        projectByKey_.erase(project.key.text());
        projects_.erase(project.id);
    }
    projectBySession_.erase(it);
}

Project& ProjectManager::join(const std::string& sessionId, const ProjectKey& key, std::int64_t nowMs) {
    // operator[] inserts an empty id for an unseen key, and that empty string is what triggers
    // creating the project.
    auto& projectId = projectByKey_[key.text()];
    if (projectId.empty()) {
        // The counter only grows and clear leaves it alone, so ids are not reused. For example,
        // after project_1 and project_2 are removed, the next project is project_3.
        projectId = "project_" + std::to_string(++counter_);
        Project p;
        p.id = projectId;
        p.key = key;
        p.createdAt = nowMs;
        projects_.emplace(projectId, std::move(p));
    }
    auto& project = projects_.at(projectId);
    // No duplicate check is made here. Both callers leave a session's old project before joining.
    project.sessionIds.push_back(sessionId);
    project.updatedAt = nowMs;
    projectBySession_[sessionId] = projectId;
    return project;
}

void ProjectManager::applySessions(const std::vector<SessionPlace>& sessions,
                                   const std::map<std::string, json::value>& machineMetadata, std::int64_t nowMs) {
    std::set<std::string> present;
    // Rebuilt whole, so a session missing from the list also loses its place.
    places_.clear();
    for (const auto& s : sessions) {
        present.insert(s.sessionId);
        places_[s.sessionId] = s;
    }
    for (auto it = projectBySession_.begin(); it != projectBySession_.end();) {
        // Advanced before leave erases this entry, which would otherwise invalidate the iterator.
        const auto id = (it++)->first;
        if (!present.contains(id)) leave(id);
    }
    for (const auto& s : sessions) {
        const auto key = keyOf(s);
        if (auto current = projectBySession_.find(s.sessionId); current != projectBySession_.end()) {
            // An unchanged key keeps the project and its updatedAt untouched. A changed or
            // vanished key leaves first, and joins again only if a key remains.
            if (key && projects_.at(current->second).key == *key) continue;
            leave(s.sessionId);
        }
        if (key) join(s.sessionId, *key, nowMs);
    }
    // Applied after membership settles, so newly created projects get their machine's metadata
    // too.
    applyMachineMetadata(machineMetadata);
}

void ProjectManager::placeSession(const SessionPlace& place, const std::map<std::string, json::value>& machineMetadata,
                                  std::int64_t nowMs) {
    places_[place.sessionId] = place;
    const auto key = keyOf(place);
    if (auto current = projectBySession_.find(place.sessionId); current != projectBySession_.end()) {
        if (key && projects_.at(current->second).key == *key) return;
        leave(place.sessionId);
    }
    if (!key) return;
    Project& project = join(place.sessionId, *key, nowMs);
    // Unlike applySessions, only the joined project takes metadata here; other projects keep
    // theirs.
    if (auto m = machineMetadata.find(project.key.machineId); m != machineMetadata.end()) project.machineMetadata = m->second;
}

void ProjectManager::removeSession(const std::string& sessionId) {
    places_.erase(sessionId);
    leave(sessionId);
}

void ProjectManager::applyMachineMetadata(const std::map<std::string, json::value>& machineMetadata) {
    for (auto& [id, project] : projects_) {
        if (auto m = machineMetadata.find(project.key.machineId); m != machineMetadata.end())
            project.machineMetadata = m->second;
    }
}

std::vector<const Project*> ProjectManager::getProjects() const {
    std::vector<const Project*> out;
    for (const auto& [id, p] : projects_) out.push_back(&p);
    // Among equal updatedAt values, stable_sort keeps projects_ order, which is string order:
    // "project_10" sorts before "project_2".
    std::stable_sort(out.begin(), out.end(), [](const Project* a, const Project* b) { return a->updatedAt > b->updatedAt; });
    return out;
}

const Project* ProjectManager::getProject(const std::string& projectId) const {
    auto it = projects_.find(projectId);
    return it == projects_.end() ? nullptr : &it->second;
}

const Project* ProjectManager::getProjectForSession(const std::string& sessionId) const {
    auto it = projectBySession_.find(sessionId);
    return it == projectBySession_.end() ? nullptr : getProject(it->second);
}

Project* ProjectManager::projectOf(const std::string& sessionId) {
    auto it = projectBySession_.find(sessionId);
    return it == projectBySession_.end() ? nullptr : &projects_.at(it->second);
}

std::vector<std::string> ProjectManager::getProjectSessions(const std::string& projectId) const {
    const auto* p = getProject(projectId);
    return p ? p->sessionIds : std::vector<std::string>{};
}

std::optional<GitStatus> ProjectManager::getProjectGitStatus(const std::string& projectId) const {
    const auto* p = getProject(projectId);
    return p ? p->gitStatus : std::nullopt;
}

std::optional<GitStatus> ProjectManager::getSessionProjectGitStatus(const std::string& sessionId) const {
    const auto* p = getProjectForSession(sessionId);
    return p ? p->gitStatus : std::nullopt;
}

void ProjectManager::updateSessionProjectGitStatus(const std::string& sessionId, std::optional<GitStatus> status,
                                                   std::int64_t nowMs) {
    auto* p = projectOf(sessionId);
    // A session with no project, such as one whose place lacks a path, drops the status without
    // effect.
    if (!p) return;
    p->gitStatus = std::move(status);
    p->lastGitStatusUpdate = nowMs;
    // Bumping updatedAt moves the project to the front of getProjects.
    p->updatedAt = nowMs;
}

void ProjectManager::clear() {
    projects_.clear();
    projectByKey_.clear();
    projectBySession_.clear();
    // counter_ is kept, so ids made after a clear do not repeat earlier ones.
    places_.clear();
}

std::optional<SessionPlace> ProjectManager::sessionPlace(const std::string& sessionId) const {
    auto it = places_.find(sessionId);
    return it == places_.end() ? std::nullopt : std::optional<SessionPlace>(it->second);
}

// Absent metadata and git status serialize as JSON null rather than as missing keys.
json::object toJson(const Project& p) {
    json::array sessions;
    for (const auto& s : p.sessionIds) sessions.emplace_back(s);
    return json::object{{"id", p.id},
                        {"key", json::object{{"machineId", p.key.machineId}, {"path", p.key.path}}},
                        {"sessionIds", std::move(sessions)},
                        {"machineMetadata", p.machineMetadata ? *p.machineMetadata : json::value(nullptr)},
                        {"createdAt", p.createdAt},
                        {"updatedAt", p.updatedAt},
                        {"gitStatus", p.gitStatus ? json::value(toJson(*p.gitStatus)) : json::value(nullptr)},
                        {"lastGitStatusUpdate", p.lastGitStatusUpdate}};
}

}  // namespace quorvel::git
