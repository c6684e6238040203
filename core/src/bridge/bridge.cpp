/*
 * Routes the web UI's JSON requests to registered handlers and pushes events to connected pages.
 * `handle` parses a request and checks its id and method at once; a detached coroutine on the
 * bridge's executor then finds the handler, checks the params against the protocol declaration,
 * awaits the handler and sends one reply. Method and event names must be declared in the embedded
 * protocol JSON, and using an undeclared one throws `std::logic_error`. Clients are numbered
 * sinks, and `disconnect` tells the listeners so that per-client state can be dropped.
 */
#include "bridge/bridge.hpp"

#include "bridge/params.hpp"
#include "bridge/protocol_json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

namespace quorvel::bridge {

const json::object& protocol() {
    // Parsed once, on first use, with thread-safe static initialisation. A malformed declaration
    // throws on the first call of any function that needs it.
    static const json::object parsed = json::parse(kProtocolJson).as_object();
    return parsed;
}

bool isDeclaredMethod(std::string_view name) { return protocol().at("methods").as_object().contains(name); }
bool isDeclaredEvent(std::string_view name) { return protocol().at("events").as_object().contains(name); }

Bridge::Bridge(asio::any_io_executor executor) : executor_(std::move(executor)) {}

void Bridge::on(std::string_view method, Handler handler) {
    if (!isDeclaredMethod(method)) throw std::logic_error("bridge method not declared: " + std::string(method));
    const json::value& params = protocol().at("methods").at(method).at("params");
    // The stored pointer points into the static protocol object, which lives for the whole
    // program, so it stays valid. Registering a name again replaces the earlier handler.
    handlers_.insert_or_assign(std::string(method), Method{std::move(handler), &params});
}

ClientId Bridge::connect(Sink sink) {
    // Ids start at 1 and only grow, so a removed client's id is not handed out again.
    ClientId id = nextClient_++;
    clients_.emplace(id, std::move(sink));
    return id;
}

void Bridge::disconnect(ClientId client) {
    // Unknown or already removed ids are ignored, so the listeners run at most once per client.
    if (clients_.erase(client) == 0) return;
    for (auto& listener : disconnectListeners_) listener(client);
}

void Bridge::onDisconnect(std::function<void(ClientId)> listener) { disconnectListeners_.push_back(std::move(listener)); }

namespace {
std::string errorReply(const json::value& id, std::string_view message, bool user) {
    return json::serialize(json::object{{"id", id}, {"error", json::object{{"message", message}, {"user", user}}}});
}
}  // namespace

void Bridge::handle(ClientId client, std::string message, ReplyFn reply) {
    json::error_code ec;
    json::value parsed = json::parse(message, ec);
    // There is no usable id yet, so the error reply carries a null id.
    if (ec || !parsed.is_object()) return reply(errorReply(nullptr, "Malformed bridge request", false));
    auto& req = parsed.as_object();
    json::value id = req.contains("id") ? req.at("id") : json::value(nullptr);
    // Only integer and string ids are accepted. For example, {"id":1.5} or {"id":true} gets this
    // reply with a null id.
    if (!id.is_int64() && !id.is_uint64() && !id.is_string()) return reply(errorReply(nullptr, "Bridge request without id", false));
    const auto* method = req.if_contains("method");
    if (!method || !method->is_string()) return reply(errorReply(id, "Bridge request without method", false));
    // Missing params are checked as an empty object, so a method whose schema requires fields
    // still reports them as missing.
    json::value params = req.contains("params") ? req.at("params") : json::value(json::object{});
    // The coroutine owns its own id, method, params and reply, so nothing here has to outlive this
    // call. `handle` returns before any handler runs.
    asio::co_spawn(executor_, run(client, std::move(id), std::string(method->as_string()), std::move(params), std::move(reply)),
                   asio::detached);
}

asio::awaitable<void> Bridge::run(ClientId client, json::value id, std::string method, json::value params, ReplyFn reply) {
    auto it = handlers_.find(method);
    if (it == handlers_.end()) {
        reply(errorReply(id, "Unknown bridge method: " + method, false));
        co_return;
    }
    // Params are checked inside the coroutine, so a rejected call is also answered asynchronously,
    // on the executor.
    if (auto invalid = checkParams(params, *it->second.params, protocol().at("definitions").as_object())) {
        reply(errorReply(id, *invalid, false));
        co_return;
    }
    Call call{client, std::move(params)};
    std::string out;
    // Every std::exception from the handler becomes an error reply. Only a BridgeError can mark
    // its text for the user; any other exception reports user=false.
    try {
        json::value result = co_await it->second.handler(call);
        out = json::serialize(json::object{{"id", id}, {"result", std::move(result)}});
    } catch (const BridgeError& e) {
        out = errorReply(id, e.what(), e.user());
    } catch (const std::exception& e) {
        out = errorReply(id, e.what(), false);
    }
    // `reply` is called after the try block, so an exception thrown by `reply` itself cannot lead
    // to a second reply.
    reply(std::move(out));
}

void Bridge::publish(std::string_view event, json::value data) {
    // An undeclared name throws even when no client is connected, so the mistake shows up without
    // a page.
    if (!isDeclaredEvent(event)) throw std::logic_error("bridge event not declared: " + std::string(event));
    if (clients_.empty()) return;
    // The event is serialized once, and every sink gets the same text.
    std::string text = json::serialize(json::object{{"event", event}, {"data", std::move(data)}});
    // A sink may disconnect its client while we iterate; copy the ids first.
    std::vector<ClientId> ids;
    for (auto& [id, sink] : clients_) ids.push_back(id);
    // Each id is looked up again, so a client removed by an earlier sink during this loop is
    // skipped.
    for (ClientId id : ids)
        if (auto it = clients_.find(id); it != clients_.end()) it->second(text);
}

void Bridge::publishTo(ClientId client, std::string_view event, json::value data) {
    if (!isDeclaredEvent(event)) throw std::logic_error("bridge event not declared: " + std::string(event));
    // An unknown client is skipped without error, for example one that disconnected before an
    // async handler publishes to it.
    if (auto it = clients_.find(client); it != clients_.end())
        it->second(json::serialize(json::object{{"event", event}, {"data", std::move(data)}}));
}

std::set<std::string> Bridge::registeredMethods() const {
    std::set<std::string> names;
    for (auto& [name, method] : handlers_) names.insert(name);
    return names;
}

}  // namespace quorvel::bridge
