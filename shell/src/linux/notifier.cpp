/*
 * Shows desktop notifications through the freedesktop notification service on the session bus, and
 * forwards the service's button clicks to the callback given at construction. The constructor
 * connects to the bus, asks the service once whether it supports actions, and subscribes to its
 * ActionInvoked and NotificationClosed signals. show sends Notify without waiting, and onNotified
 * records the returned id against the caller's tag in two mirrored maps. A later show with the
 * same tag then replaces that notification, and onSignal maps an id back to its tag. If the bus
 * cannot be reached, every method returns at once.
 */
#include "linux/notifier.hpp"

#include <memory>

namespace quorvel::desktop {

namespace {

// Used both as the bus name and as the interface name in every call and subscription.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Carries the notifier and tag through the asynchronous Notify call; allocated in show and freed
// by onNotified.
struct Pending {
    Notifier* self;
    std::string tag;
};

}  // namespace

Notifier::Notifier(std::function<void(const std::string&, const std::string&)> onAction)
    : onAction_(std::move(onAction)) {
    GError* error = nullptr;
    // On failure bus_ stays null, available() reports false, and show and setBadge do nothing.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
        g_clear_error(&error);
        return;
    }
    // Asked once; a service that is not there yet is started by the bus on the first call.
    GVariant* caps = g_dbus_connection_call_sync(bus_, kService, kPath, kService, "GetCapabilities", nullptr,
                                                 G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    // If the call fails or passes its 2000 ms timeout, actions_ stays false and notifications go
    // out without buttons.
    if (caps) {
        GVariantIter* iter = nullptr;
        const gchar* cap = nullptr;
        g_variant_get(caps, "(as)", &iter);
        // "&s" borrows each string from caps without copying, so cap is valid only until caps is
        // released.
        while (g_variant_iter_next(iter, "&s", &cap))
            if (g_strcmp0(cap, "actions") == 0) actions_ = true;
        g_variant_iter_free(iter);
        g_variant_unref(caps);
    }
    g_clear_error(&error);
    // GDBus matches the sender against the name's current owner.
    actionSignal_ = g_dbus_connection_signal_subscribe(bus_, kService, kService, "ActionInvoked", kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, &Notifier::onSignal, this, nullptr);
    // Both subscriptions go to onSignal, which tells them apart by the signal name.
    closedSignal_ = g_dbus_connection_signal_subscribe(bus_, kService, kService, "NotificationClosed", kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, &Notifier::onSignal, this, nullptr);
}

Notifier::~Notifier() {
    if (!bus_) return;
    g_dbus_connection_signal_unsubscribe(bus_, actionSignal_);
    g_dbus_connection_signal_unsubscribe(bus_, closedSignal_);
    g_object_unref(bus_);
}

void Notifier::show(const std::string& tag, const std::string& title, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& actions, const std::string& openLabel) {
    if (!bus_) return;
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    // The action list is flat id/label pairs. For example, {{"approve","Allow"}} sends
    // ["default","Open","approve","Allow"]. The "default" id reaches onAction as the action when
    // the notification body is activated.
    if (actions_) {
        g_variant_builder_add(&list, "s", "default");
        g_variant_builder_add(&list, "s", openLabel.empty() ? "Open" : openLabel.c_str());
        for (const auto& [id, label] : actions) {
            g_variant_builder_add(&list, "s", id.c_str());
            g_variant_builder_add(&list, "s", label.c_str());
        }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("quorvel"));
    auto known = idByTag_.find(tag);
    // Zero asks for a new notification. An id is recorded only when the reply arrives, so two
    // shows of one tag before that reply both send zero.
    guint32 replaces = known == idByTag_.end() ? 0 : known->second;
    // Agent and session texts are the service's to escape: it renders body markup.
    gchar* safeBody = g_markup_escape_text(body.c_str(), -1);
    // The fields are app name, replaced id, empty icon, summary, escaped body, actions, hints, and
    // -1 for the service's own expiry.
    GVariant* params = g_variant_new("(susssasa{sv}i)", "Quorvel", replaces, "", title.c_str(), safeBody, &list,
                                     &hints, -1);
    g_free(safeBody);
    g_dbus_connection_call(bus_, kService, kPath, kService, "Notify", params, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &Notifier::onNotified,
                           new Pending{this, tag});
}

void Notifier::setBadge(std::size_t count) {
    if (!bus_) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(static_cast<gint64>(count)));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(count > 0));
    g_dbus_connection_emit_signal(bus_, nullptr, "/app/quorvel/launcherentry", "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", "application://quorvel.desktop", &props), nullptr);
}

void Notifier::onNotified(GObject* source, GAsyncResult* result, gpointer data) {
    // Ownership is taken first, so the Pending is freed on the error return as well.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        g_clear_error(&error);
        return;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    auto* self = pending->self;
    // The two maps stay mirrored; onSignal reads tagById_ and show reads idByTag_.
    self->tagById_[id] = pending->tag;
    self->idByTag_[pending->tag] = id;
}

void Notifier::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<Notifier*>(data);
    guint32 id = 0;
    if (g_strcmp0(signal, "ActionInvoked") == 0) {
        const gchar* action = nullptr;
        // Ids this notifier never recorded are ignored. So is a signal without an action string.
        g_variant_get(parameters, "(u&s)", &id, &action);
        auto it = self->tagById_.find(id);
        if (it != self->tagById_.end() && action) self->onAction_(it->second, action);
        return;
    }
    // The second value, the close reason, is skipped. Erasing both entries makes the next show of
    // that tag create a new notification.
    g_variant_get(parameters, "(uu)", &id, nullptr);
    auto it = self->tagById_.find(id);
    if (it == self->tagById_.end()) return;
    self->idByTag_.erase(it->second);
    self->tagById_.erase(it);
}

}  // namespace quorvel::desktop
