// Desktop notifications through the freedesktop notification service on the
// session bus (GIO's D-Bus, no further library). Lives on the GTK main thread.
// Action signals are taken only from the service's own connection, so another
// program on the bus cannot approve a permission by faking one.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::desktop {

class Notifier {
public:
    // `onAction(tag, action)`: "approve", "deny", or "default" when the notification itself was activated.
    explicit Notifier(std::function<void(const std::string& tag, const std::string& action)> onAction);
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Shows (or replaces, for a tag shown before) a notification. Actions are
    // offered only where the service supports them.
    void show(const std::string& tag, const std::string& title, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& actions, const std::string& openLabel = {});
    bool available() const { return bus_ != nullptr; }
    // The launcher's count on the app's icon (docks and task bars that follow the
    // LauncherEntry signal; a broadcast, so nothing breaks where none listens).
    void setBadge(std::size_t count);

private:
    static void onSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
                         GVariant* parameters, gpointer self);
    static void onNotified(GObject* source, GAsyncResult* result, gpointer data);

    std::function<void(const std::string&, const std::string&)> onAction_;
    GDBusConnection* bus_ = nullptr;
    guint actionSignal_ = 0;
    guint closedSignal_ = 0;
    bool actions_ = false;
    std::map<guint32, std::string> tagById_;
    std::map<std::string, guint32> idByTag_;
};

}  // namespace quorvel::desktop
