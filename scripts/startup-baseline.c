/* The yardstick for the app's cold start: a bare WebKitGTK window that loads a
 * blank page whose one script posts a message to the host, the same way the
 * app's page sends its first `hello`. Prints "ready" when that message arrives.
 * Built and run by measure-startup.mjs. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void onMessage(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer data) {
    (void)manager;
    (void)result;
    (void)data;
    printf("ready\n");
    fflush(stdout);
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    WebKitUserContentManager *content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::baseline", G_CALLBACK(onMessage), NULL);
    webkit_user_content_manager_register_script_message_handler(content, "baseline");
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
    GtkWidget *view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><body><script>"
                              "window.webkit.messageHandlers.baseline.postMessage('hello');"
                              "</script></body></html>",
                              "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
