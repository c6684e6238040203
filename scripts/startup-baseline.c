/* The yardstick for the app's cold start: a bare WebKitGTK window that loads a
 * blank page whose one script posts a message to the host, the same way the
 * app's page sends its first `hello`. Prints "ready" when that message arrives.
 *
 * Given a folder (a build of web/), it serves that page instead under the same
 * kind of custom scheme and bridge object as the app, and prints "ready" when
 * the page's `hello` arrives: the page's own start-up without the core.
 * Built and run by measure-startup.mjs. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char *folder = NULL;

static const char *bridgeScript =
    "(function () {"
    "  var internals = { host: 'desktop', windowLabel: 'main', webviewLabel: 'main',"
    "    send: function (text) { return window.webkit.messageHandlers.quorvel.postMessage(text); },"
    "    receive: function () {}, dispatch: null };"
    "  Object.defineProperty(window, '__QUORVEL__', { value: internals });"
    "})();";

static void onBlankMessage(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer data) {
    (void)manager;
    (void)result;
    (void)data;
    printf("ready\n");
    fflush(stdout);
}

/* Answers nothing: the measurement ends when the hello arrives. */
static gboolean onPageMessage(WebKitUserContentManager *manager, JSCValue *value, WebKitScriptMessageReply *reply,
                              gpointer data) {
    (void)manager;
    (void)reply;
    (void)data;
    char *text = jsc_value_to_string(value);
    if (strstr(text, "\"hello\"")) {
        printf("ready\n");
        fflush(stdout);
    }
    g_free(text);
    return TRUE;
}

static void serveFile(WebKitURISchemeRequest *request, gpointer data) {
    (void)data;
    const char *path = webkit_uri_scheme_request_get_path(request);
    if (!path || !strcmp(path, "/") || !strchr(path + 1, '.')) path = "/index.html";
    char *file = g_build_filename(folder, path, NULL);
    gchar *contents = NULL;
    gsize length = 0;
    if (!g_file_get_contents(file, &contents, &length, NULL)) {
        GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(file);
        return;
    }
    const char *type = g_str_has_suffix(file, ".js")     ? "text/javascript"
                       : g_str_has_suffix(file, ".css")  ? "text/css"
                       : g_str_has_suffix(file, ".html") ? "text/html"
                       : g_str_has_suffix(file, ".woff2") ? "font/woff2"
                                                         : "application/octet-stream";
    GInputStream *stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)length, type);
    g_object_unref(stream);
    g_free(file);
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    if (argc > 1) folder = argv[1];
    WebKitUserContentManager *content = webkit_user_content_manager_new();
    WebKitWebContext *context = webkit_web_context_new();
    if (folder) {
        webkit_web_context_register_uri_scheme(context, "quorvel-app", serveFile, NULL, NULL);
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                              "quorvel-app");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                    "quorvel-app");
        WebKitUserScript *script = webkit_user_script_new(bridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        g_signal_connect(content, "script-message-with-reply-received::quorvel", G_CALLBACK(onPageMessage), NULL);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvel", NULL);
    } else {
        g_signal_connect(content, "script-message-received::baseline", G_CALLBACK(onBlankMessage), NULL);
        webkit_user_content_manager_register_script_message_handler(content, "baseline");
    }
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
    GtkWidget *view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    if (folder) {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quorvel-app://app/");
    } else {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                                  "<!doctype html><html><body><script>"
                                  "window.webkit.messageHandlers.baseline.postMessage('hello');"
                                  "</script></body></html>",
                                  "about:blank");
    }
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
