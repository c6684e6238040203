/*
 * Assigns each normalized message a sidechain id in one pass per batch, over a TracerState that
 * must persist between calls. Agent messages register their tool-call ids and Task prompts, and
 * non-sidechain messages pass straight through. A sidechain message attaches through a matching
 * Task prompt, its parent's uuid or its parent tool call; otherwise it is held in orphanMessages
 * under the parent uuid. Whenever a message gains a sidechain, release() emits the messages
 * waiting on it, so a late parent can still claim children held in earlier batches.
 */
#include "messages/tracer.hpp"

#include <cctype>

namespace quorvel::messages {

TracerState createTracer() { return {}; }

// Checks shape first, then version and variant. A 36-character string with dashes at 8, 13, 18 and
// 23 also needs '1' to '5' at index 14 and 8, 9, a or b (either case) at index 19, so an otherwise
// valid string with '0' at index 14 is rejected.
bool isUuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    if (s[14] < '1' || s[14] > '5') return false;
    char v = static_cast<char>(std::tolower(static_cast<unsigned char>(s[19])));
    return v == '8' || v == '9' || v == 'a' || v == 'b';
}

namespace {

// Only agent messages whose first item has a non-empty uuid can act as parents in a chain; any
// other message yields nothing and so releases no followers.
std::optional<std::string> firstUuid(const NormalizedMessage& m) {
    if (m.role != Role::Agent || m.items.empty() || m.items.front().uuid.empty()) return std::nullopt;
    return m.items.front().uuid;
}

// Hands out the messages held under `key`, then those held under each released
// message's uuid, depth first, with an explicit stack.
void release(TracerState& st, const std::string& key, const std::string& sidechainId, std::vector<TracedMessage>& out) {
    auto first = st.orphanMessages.find(key);
    if (first == st.orphanMessages.end()) return;
    struct Frame {
        std::vector<NormalizedMessage> held;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({std::move(first->second)});
    st.orphanMessages.erase(first);
    // Each frame walks one held list. When a released message has its own waiters, their list is
    // pushed and walked before the rest of the current list, which gives depth-first order.
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.held.size()) {
            stack.pop_back();
            continue;
        }
        NormalizedMessage m = std::move(top.held[top.next++]);
        // The same held message delivered twice is released once.
        if (!st.processedIds.insert(m.id).second) continue;
        auto uuid = firstUuid(m);
        // Recording the uuid lets messages in later batches that name this one as parent find the
        // sidechain directly.
        if (uuid) st.uuidToSidechainId[*uuid] = sidechainId;
        out.push_back({std::move(m), sidechainId});
        if (!uuid) continue;
        auto more = st.orphanMessages.find(*uuid);
        if (more == st.orphanMessages.end()) continue;
        Frame next{std::move(more->second)};
        st.orphanMessages.erase(more);
        stack.push_back(std::move(next));  // `top` is not used after this
    }
}

}  // namespace

std::vector<TracedMessage> traceMessages(TracerState& st, std::vector<NormalizedMessage> batch) {
    std::vector<TracedMessage> out;
    out.reserve(batch.size());
    for (auto& m : batch) {
        // Held messages are not in processedIds, so a message received again while held is held a
        // second time; the insert in release() limits it to one output.
        if (st.processedIds.contains(m.id)) continue;

        if (m.role == Role::Agent) {
            for (const auto& item : m.items) {
                if (item.type != ItemType::ToolCall) continue;
                st.toolCallToMessageId[item.id] = m.id;
                // Children waiting on this call id are appended before the calling message itself,
                // which is appended further down.
                release(st, item.id, m.id, out);
                // Only a Task call with a string prompt becomes a sidechain root; sidechain
                // messages later match it by the exact prompt text.
                if (item.name == "Task" && item.input && item.input->is_object()) {
                    const json::value* prompt = item.input->get_object().if_contains("prompt");
                    if (prompt && prompt->is_string()) {
                        std::string p(prompt->get_string());
                        st.taskTools[m.id] = TaskTool{m.id, p};
                        st.promptToTaskId[p] = m.id;
                    }
                }
            }
        }

        if (!m.isSidechain) {
            st.processedIds.insert(m.id);
            out.push_back({std::move(m), std::nullopt});
            continue;
        }

        auto uuid = firstUuid(m);
        std::optional<std::string> parent;
        if (!m.items.empty()) parent = m.items.front().parentUUID;

        std::optional<std::string> task;
        for (const auto& item : m.items) {
            if (item.type != ItemType::Sidechain) continue;
            auto it = st.promptToTaskId.find(item.text);
            if (it != st.promptToTaskId.end()) {
                task = it->second;
                break;
            }
        }

        // A message matching a Task prompt starts that Task's sidechain, whose id is the id of the
        // message holding the Task call.
        if (task && uuid) {
            st.processedIds.insert(m.id);
            st.uuidToSidechainId[*uuid] = *task;
            std::string sidechainId = *task;
            out.push_back({std::move(m), sidechainId});
            release(st, *uuid, sidechainId, out);
        } else if (parent) {
            std::optional<std::string> found;
            // The parent's uuid is tried before tool-call ids; either one gives the sidechain of
            // the parent.
            if (auto it = st.uuidToSidechainId.find(*parent); it != st.uuidToSidechainId.end()) found = it->second;
            else if (auto jt = st.toolCallToMessageId.find(*parent); jt != st.toolCallToMessageId.end()) found = jt->second;
            if (found) {
                st.processedIds.insert(m.id);
                if (uuid) st.uuidToSidechainId[*uuid] = *found;
                out.push_back({std::move(m), found});
                if (uuid) release(st, *uuid, *found, out);
            } else if (!isUuid(*parent)) {
                st.processedIds.insert(m.id);
                out.push_back({std::move(m), std::nullopt});
            } else {
                // Held without output and without being marked processed; it comes out only when a
                // message whose first-item uuid or tool-call id equals this parent is traced.
                st.orphanMessages[*parent].push_back(std::move(m));
            }
        } else {
            st.processedIds.insert(m.id);
            out.push_back({std::move(m), std::nullopt});
        }
    }
    return out;
}

}  // namespace quorvel::messages
