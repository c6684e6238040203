// Desktop notifications. After each published store change the planner
// looks at every session's waiting permission requests, finished turns and
// failures, and what is new goes to the pages as `notify.request` (texts are
// keys; the page translates). A desktop page hands the translated texts back
// with `notify.present` and the host shows them through the OS. What a
// notification leads to (session, request) is kept here from the moment it is
// planned, so its actions do not depend on the page that presented it: Approve
// and Deny go through `session.allow` / `session.deny` like a press in the page,
// even while the page reloads, and an activation that no page is there to hear
// waits for the next one.
#include "app/core_app.hpp"

#include "app/call_params.hpp"
#include "log/dev_log.hpp"
#include "messages/reducer.hpp"
#include "notify/planner.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::Call;

namespace {

// How far back a conversation is searched for its latest turn end or failure.
constexpr std::size_t kRecentMessages = 64;

std::string sessionName(const store::Session& s) {
    if (const auto* summary = s.metadataField("summary"); summary && summary->is_object())
        if (const auto* text = summary->as_object().if_contains("text"); text && text->is_string() && !text->as_string().empty())
            return std::string(text->as_string());
    if (const auto* path = s.metadataField("path"); path && path->is_string()) {
        std::string_view p = path->as_string();
        while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
        auto slash = p.rfind('/');
        std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
        if (!base.empty()) return std::string(base);
    }
    return "Session";
}

// What a notification leads to.
struct Target {
    std::string sessionId;  // empty for a summary
    std::string requestId;  // a permission request: what Approve and Deny answer
};

void publishOpen(bridge::Bridge& bridge, bridge::ClientId client, const Target& target) {
    json::object open;
    if (!target.sessionId.empty()) open["sessionId"] = target.sessionId;
    if (!target.requestId.empty()) open["requestId"] = target.requestId;
    bridge.publishTo(client, "notify.open", std::move(open));
}

}  // namespace

struct CoreApp::Notifications {
    notify::Planner planner;
    std::map<bridge::ClientId, notify::Attention> attention;  // per page
    // By tag, from planning on, while the OS may still call back; the oldest go first.
    std::map<std::string, Target> targets;
    std::deque<std::string> order;
    // An activation that came while no page was listening; the next one opens it.
    std::optional<Target> heldOpen;
    bridge::ClientId internal = 0;  // the bridge client that answers for notification actions
    std::optional<std::size_t> badge;  // the number the host's badge shows

    void remember(std::string tag, Target target) {
        if (targets.insert_or_assign(tag, std::move(target)).second) order.push_back(std::move(tag));
        // Old tags whose notifications the OS has long dropped need no answer any more.
        while (order.size() > kRemembered) {
            targets.erase(order.front());
            order.pop_front();
        }
    }
    static constexpr std::size_t kRemembered = 256;

    notify::Attention combined() const {
        notify::Attention out;
        for (const auto& [client, a] : attention) {
            if (!a.windowFocused) continue;
            out.windowFocused = true;
            out.sessionOnScreen = a.sessionOnScreen;
        }
        return out;
    }
};

std::vector<notify::SessionFacts> CoreApp::notificationFacts() const {
    std::vector<notify::SessionFacts> out;
    if (!store_) return out;
    for (const auto& [id, s] : store_->sessions()) {
        notify::SessionFacts facts;
        facts.id = id;
        facts.name = sessionName(s);
        // A request of a session that is not running waits on nothing.
        if (s.active && s.agentState && s.agentState->is_object())
            if (const auto* requests = s.agentState->as_object().if_contains("requests"); requests && requests->is_object())
                for (const auto& [requestId, request] : requests->as_object()) {
                    const auto* tool = request.is_object() ? request.as_object().if_contains("tool") : nullptr;
                    facts.requests[std::string(requestId)] = {tool && tool->is_string() ? std::string(tool->as_string()) : ""};
                }
        if (const auto* conversation = store_->sessionMessages(id)) {
            std::size_t seen = 0;
            for (const auto& message : conversation->messages()) {
                if (++seen > kRecentMessages || (facts.lastTurnFinished && facts.lastFailure)) break;
                if (message->kind != messages::Message::Kind::AgentEvent || !message->event) continue;
                if (message->event->type == messages::AgentEvent::Type::Ready && !facts.lastTurnFinished)
                    facts.lastTurnFinished = message->id;
                if (message->event->type == messages::AgentEvent::Type::LimitReached && !facts.lastFailure)
                    facts.lastFailure = message->id;
            }
        }
        out.push_back(std::move(facts));
    }
    return out;
}

void CoreApp::planNotifications() {
    if (!notifications_) return;
    notify::Switches switches;
    const auto& local = state_.localSettings();
    auto flag = [&local](std::string_view key, bool fallback) {
        const auto* v = local.if_contains(key);
        return v && v->is_bool() ? v->as_bool() : fallback;
    };
    switches.permission = flag("notifyPermissions", true);
    switches.turnFinished = flag("notifyTurnFinished", false);
    switches.failure = flag("notifyFailures", true);
    auto facts = notificationFacts();
    std::size_t waiting = 0;
    for (const auto& f : facts) waiting += f.requests.size();
    if (badgeHost_ && notifications_->badge != waiting) {
        notifications_->badge = waiting;
        badgeHost_(waiting);
    }
    auto fresh = notifications_->planner.observe(facts, notifications_->combined(), switches);
    if (fresh.empty()) return;
    json::array list;
    for (const auto& n : fresh) {
        json::object params;
        for (const auto& [k, v] : n.params) params[k] = v;
        json::object item{{"tag", n.tag},          {"kind", notify::toString(n.kind)}, {"titleKey", n.titleKey},
                          {"params", params},      {"actions", n.actions},             {"count", n.count}};
        if (!n.sessionId.empty()) item["sessionId"] = n.sessionId;
        if (!n.requestId.empty()) item["requestId"] = n.requestId;
        notifications_->remember(n.tag, {n.sessionId, n.requestId});
        list.push_back(std::move(item));
    }
    bridge_.publish("notify.request", json::object{{"notifications", std::move(list)}});
}

void CoreApp::notificationAction(std::string tag, std::string action) {
    asio::post(bridge_.executor(), [this, tag = std::move(tag), action = std::move(action)] {
        if (!notifications_) return;
        auto it = notifications_->targets.find(tag);
        if (it == notifications_->targets.end()) return;
        auto target = it->second;
        if (action == "approve" || action == "deny") {
            if (target.requestId.empty()) return;
            // Answered once: the notification's buttons go with it.
            notifications_->targets.erase(it);
            std::erase(notifications_->order, tag);
            json::object request{{"id", 0},
                                 {"method", action == "approve" ? "session.allow" : "session.deny"},
                                 {"params", json::object{{"sessionId", target.sessionId}, {"id", target.requestId}}}};
            bridge_.handle(notifications_->internal, json::serialize(request), [action](std::string reply) {
                if (reply.find("\"error\"") != std::string::npos)
                    log::devLog().append("notify: the " + action + " from a notification failed");
            });
            return;
        }
        // Activation: the page opens the session (and the host has raised the window). Pages
        // that report where the user looks have their notification listener attached.
        if (notifications_->attention.empty()) {
            notifications_->heldOpen = std::move(target);
            return;
        }
        for (const auto& [client, attention] : notifications_->attention) publishOpen(bridge_, client, target);
    });
}

void CoreApp::registerNotifyMethods() {
    notifications_ = std::make_shared<Notifications>();
    notifications_->internal = bridge_.connect([](std::string) {});
    bridge_.onDisconnect([n = notifications_](bridge::ClientId client) { n->attention.erase(client); });

    bridge_.on("notify.attention", [this](Call& call) -> asio::awaitable<json::value> {
        notify::Attention a;
        a.windowFocused = call.params.as_object().at("focused").as_bool();
        a.sessionOnScreen = optionalStringParam(call, "sessionId");
        notifications_->attention[call.client] = a;
        if (auto held = std::exchange(notifications_->heldOpen, std::nullopt))
            // After the reply: the page's listeners are attached by the time it reports.
            asio::post(bridge_.executor(), [this, client = call.client, target = std::move(*held)] { publishOpen(bridge_, client, target); });
        co_return json::object{};
    });

    bridge_.on("notify.present", [this](Call& call) -> asio::awaitable<json::value> {
        if (!notificationHost_) co_return json::object{{"shown", false}};
        HostNotification n;
        n.tag = stringParam(call, "tag");
        n.title = stringParam(call, "title");
        n.body = stringParam(call, "body");
        n.openLabel = optionalStringParam(call, "openLabel").value_or("");
        if (const auto* actions = call.params.as_object().if_contains("actions"); actions && actions->is_array())
            for (const auto& a : actions->as_array()) {
                const auto& action = a.as_object();
                n.actions.emplace_back(std::string(action.at("id").as_string()), std::string(action.at("label").as_string()));
            }
        // Only what the core planned is shown: its target is the core's own record, never the page's word.
        if (!notifications_->targets.contains(n.tag)) co_return json::object{{"shown", false}};
        notificationHost_(std::move(n));
        co_return json::object{{"shown", true}};
    });
}

}  // namespace quorvel::app
