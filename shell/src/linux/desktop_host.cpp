/*
 * Runs the Linux desktop window. A GTK window holds a WebKit view, which loads the app's embedded
 * files through a custom URI scheme, while the app core runs on its own thread driven by a
 * boost::asio io_context. Page messages arrive through a script message handler and are posted to
 * the core thread, and the replies come back to the GTK main thread through onMainThread; core
 * events take the same route back into the page through pushEvent. Navigation and permission
 * handlers keep the view on the app origin, and the only media they allow is what
 * grantMediaRequest grants. A test mode (non-empty probeReport) polls the page until it settles,
 * runs a probe script, writes a JSON report and a PNG snapshot, then closes the window, and
 * runDesktop tears everything down in a fixed order once gtk_main returns.
 */
#include "linux/desktop_host.hpp"
#include "permissions/media_permission.hpp"

#include "app/core_app.hpp"
#include "embedded/file_table.hpp"
#include "instance/single_instance.hpp"
#include "linux/notifier.hpp"
#include "platform/file_modes.hpp"
#include "platform/paths.hpp"
#include "platform/open_external.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

namespace quorvel::desktop {

namespace {

// kScheme is registered in makeContext, and kOrigin is the prefix that isAppUri and the permission
// check compare against.
constexpr const char* kScheme = "quorvel-app";
constexpr const char* kOrigin = "quorvel-app://app";
// This must equal the handler name the bridge script calls (window.webkit.messageHandlers.quorvel)
// and the "::quorvel" signal detail connected in runDesktop.
constexpr const char* kHandlerName = "quorvel";

// Defined before the first page script. Events that arrive before the page
// installs its dispatcher are queued, so none is lost during start-up.
constexpr const char* kBridgeScript = R"JS((function () {
  var queue = [], dispatch = null;
  var internals = {
    host: "desktop",
    windowLabel: "main",
    webviewLabel: "main",
    send: function (text) { return window.webkit.messageHandlers.quorvel.postMessage(text); },
    receive: function (message) { if (dispatch) dispatch(message); else queue.push(message); }
  };
  Object.defineProperty(internals, "dispatch", {
    get: function () { return dispatch; },
    set: function (fn) { dispatch = fn; var pending = queue; queue = []; pending.forEach(function (m) { fn(m); }); }
  });
  Object.defineProperty(window, "__QUORVEL__", { value: Object.freeze(internals), writable: false, configurable: false });
})();)JS";

using Clock = std::chrono::steady_clock;

// Shared state of one desktop run, owned by runDesktop and handed to every callback as a raw
// pointer; GTK members are used on the main thread, core and client on the core thread.
struct Host {
    DesktopOptions options;
    // Time origin for every "ms" figure in the startup marks and the probe report.
    Clock::time_point started = Clock::now();
    // The same moment on the wall clock, which the page's own timings can be compared with.
    long long startedEpochMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // -1 means no reply yet; the first reply sets it once and it is never reset.
    double firstReplyMs = -1;
    double firstCallMs = -1;  // when the page's first message (its `hello`) reached the host
    // Read once at start-up; it adds kMarkScript and its handler, and enables the stderr line
    // printed on the first bridge reply.
    bool startupMarks = g_getenv("QUORVEL_STARTUP_MARK") != nullptr;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    embedded::FileTable files = embedded::builtinFiles();

    // The core thread's event loop; anything posted here from the main thread runs on the core
    // thread.
    boost::asio::io_context io;
    std::unique_ptr<app::CoreApp> core;  // lives on the core thread
    std::unique_ptr<Notifier> notifier;  // main thread
    std::thread coreThread;
    bridge::ClientId client = 0;  // the current page; touched on the core thread only

    // 0 means the probe has not started; onLoadChanged sets it to 1 and probeTick counts its
    // unsettled readings with it.
    int probeAttempts = 0;
};

// Runs `fn` on the GTK main thread.
template <typename Fn>
void onMainThread(Fn fn) {
    // g_main_context_invoke passes only a gpointer, so the callable is moved to the heap and the
    // trampoline deletes it after its single call.
    auto* heap = new Fn(std::move(fn));
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* f = static_cast<Fn*>(data);
            (*f)();
            delete f;
            // Removing the source makes each invocation run once.
            return G_SOURCE_REMOVE;
        },
        heap);
}

void serveScheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* host = static_cast<Host*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = embedded::serve(host->files, path ? path : "/");
    // Any status other than 200 finishes the request as a not-found error carrying the body text,
    // instead of returning an HTTP error page.
    if (served.status != 200) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.body.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // g_bytes_new copies the body, so the response does not depend on `served` after this function
    // returns.
    auto* bytes = g_bytes_new(served.body.data(), served.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
    webkit_uri_scheme_response_set_content_type(response, served.contentType.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // these headers replace the response's own, so the type is repeated here
    soup_message_headers_replace(headers, "Content-Type", served.contentType.c_str());
    // Every app response carries the policy; the probe's evalRefused check and violation list
    // observe its effect.
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(embedded::kContentSecurityPolicy).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only this function's own references are dropped here, after the request has been finished.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Page -> core. The reply resolves the page's postMessage promise.
gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* host = static_cast<Host*>(data);
    // A non-string message is answered at once, in the bridge's error shape with a null id, and
    // never reaches the core.
    if (!jsc_value_is_string(value)) {
        JSCValue* err = jsc_value_new_string(jsc_value_get_context(value), R"({"id":null,"error":{"message":"Bridge messages are strings","user":false}})");
        webkit_script_message_reply_return_value(reply, err);
        g_object_unref(err);
        return TRUE;
    }
    // Only the first message sets this, so it records when the page's first call (its hello)
    // arrived.
    if (host->firstCallMs < 0) host->firstCallMs = std::chrono::duration<double, std::milli>(Clock::now() - host->started).count();
    char* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    JSCContext* context = jsc_value_get_context(value);
    // The context and reply are used after this function returns, on a later main-thread turn; the
    // final lambda releases both references.
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    // First hop: the message goes to the core thread, the only place host->client and the core may
    // be touched.
    boost::asio::post(host->io, [host, message = std::move(message), reply, context]() mutable {
        host->core->bridge().handle(host->client, std::move(message), [host, reply, context](std::string answer) {
            // Second hop: the answer is brought back to the GTK thread, where the JavaScript
            // context and the reply are used.
            onMainThread([host, reply, context, answer = std::move(answer)] {
                if (host->firstReplyMs < 0) {
                    host->firstReplyMs = std::chrono::duration<double, std::milli>(Clock::now() - host->started).count();
                    // For scripts/measure-startup.mjs: the page's first call is its `hello`.
                    if (host->startupMarks) {
                        std::fprintf(stderr, "quorvel: first bridge reply (asked at %.1f ms, answered at %.1f ms)\n",
                                     host->firstCallMs, host->firstReplyMs);
                        std::fflush(stderr);
                    }
                }
                JSCValue* v = jsc_value_new_string(context, answer.c_str());
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        });
    });
    // TRUE tells WebKit this handler owns the reply, which is returned later from the lambda
    // above.
    return TRUE;
}

// For scripts/measure-startup.mjs: the page's performance marks, as they are made.
constexpr const char* kMarkScript = R"JS(new PerformanceObserver(function (list) {
  list.getEntries().forEach(function (e) { window.webkit.messageHandlers.quorvelMark.postMessage(e.name + " " + (performance.timeOrigin + e.startTime)); });
}).observe({ type: "mark" });)JS";

// Registered only when startupMarks is set; answers each mark report from kMarkScript by printing
// it to stderr.
gboolean onMarkMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* host = static_cast<Host*>(data);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - host->started).count();
    // "<name> <wall-clock ms when the page made it>": the report itself arrives a little later.
    char* text = jsc_value_to_string(value);
    std::string_view message(text);
    // The last space splits off the timestamp, so a mark name that contains spaces stays whole.
    auto space = message.rfind(' ');
    std::string name(message.substr(0, space));
    // Without a space the whole text is the name and made is 0, so the line prints the arrival
    // time twice.
    double made = space == std::string_view::npos ? 0 : std::strtod(text + space + 1, nullptr);
    std::fprintf(stderr, "quorvel: mark %s at %.1f ms (made at %.1f ms)\n", name.c_str(), ms,
                 made > 0 ? made - static_cast<double>(host->startedEpochMs) : ms);
    std::fflush(stderr);
    g_free(text);
    // Returning undefined resolves the page's postMessage promise, so the mark script is not left
    // waiting on it.
    JSCValue* none = jsc_value_new_undefined(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    return TRUE;
}

// Core -> page. The event text goes in as the argument of a function call, so
// it reaches the page as a string once: no JavaScript string literal to escape
// on the core's thread, nor to parse in the page.
void pushEvent(Host* host, std::string text) {
    // Called from the core's event callback; the work itself runs on the main thread, and once
    // runDesktop clears view, late events are dropped.
    onMainThread([host, text = std::move(text)] {
        if (!host->view) return;
        // Bridge text is UTF-8; a stray invalid byte must not drop the event.
        gchar* repaired = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)
                              ? nullptr
                              : g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        // The dictionary entry "m" becomes a local variable named m inside the function body
        // called below.
        g_variant_dict_insert_value(&args, "m", g_variant_new_string(repaired ? repaired : text.c_str()));
        g_free(repaired);
        // The body checks __QUORVEL__ first, so a page without the bridge object ignores the
        // event; no callback is given, so the result is never read.
        webkit_web_view_call_async_javascript_function(host->view, "window.__QUORVEL__ && window.__QUORVEL__.receive(m);", -1,
                                                       g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                       nullptr);
    });
}

// A new page replaces the old one's bridge client, so per-page state is dropped.
void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data);

bool isAppUri(const char* uri) {
    std::string_view u(uri ? uri : "");
    return u.starts_with(std::string(kOrigin) + "/") || u == kOrigin;
}

// Returns FALSE for response decisions, leaving those to WebKit's default handling.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only same-view navigations to the app origin load; a new-window request falls through even
    // for an app URI, so it never opens a second view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isAppUri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Anything leaving the app: web and mail links go to the system browser, the rest nowhere.
    if (uri && app::isExternalLinkAllowed(uri)) platform::openExternal(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The microphone for the voice assistant, asked by the app's own page; every other
// permission (camera, screen, location, notifications, ...) is refused.
gboolean onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    // grantMediaRequest decides from the current page URI (an empty string when there is none),
    // the app origin and the audio and video flags; every other request type is denied.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        const char* page = webkit_web_view_get_uri(view);
        if (grantMediaRequest(page ? page : "", kOrigin, webkit_user_media_permission_is_for_audio_device(media),
                              webkit_user_media_permission_is_for_video_device(media))) {
            webkit_permission_request_allow(request);
            return TRUE;
        }
    }
    webkit_permission_request_deny(request);
    // Every path returns TRUE, so WebKit's default handling of the request never runs.
    return TRUE;
}

// Behaves as if the user closed the window, so the "destroy" handler quits gtk_main and
// runDesktop's normal teardown runs.
void closeLikeAUser(Host* host) { gtk_window_close(GTK_WINDOW(host->window)); }

// Writes the report first and takes the snapshot second; the window closes only from the snapshot
// callback, whether or not the snapshot worked.
void finishProbe(Host* host, std::string report) {
    // The temporary stream is flushed and closed at the end of this statement, before the snapshot
    // starts.
    std::ofstream(host->options.probeReport) << report;
    webkit_web_view_get_snapshot(
        host->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* host = static_cast<Host*>(data);
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (surface) {
                // The image is written beside the report, at the report path with ".png" appended.
                cairo_surface_write_to_png(surface, (host->options.probeReport + ".png").c_str());
                cairo_surface_destroy(surface);
            }
            if (error) g_error_free(error);
            closeLikeAUser(host);
        },
        host);
}

// `async` selects the finish call matching how the script was started; any error or non-string
// result becomes "null", so it can be spliced into the report as raw JSON.
std::string takeString(GObject* source, GAsyncResult* result, bool async) {
    GError* error = nullptr;
    JSCValue* value = async ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)
                            : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::string out = "null";
    if (value && jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        out = s;
        g_free(s);
    }
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    return out;
}

// Test mode, second step: a bridge round trip and an event, straight through the injected object.
void probeBridge(Host* host, std::string page) {
    // The host's values are prepended as constant declarations; the whole text runs as an async
    // function body, so it may use await, and its returned string becomes the report's "bridge".
    std::string body = "const hostStartedAt = " + std::to_string(host->startedEpochMs) + ";\n";
    body += std::string("const probeVoice = ") + (host->options.probeVoice ? "true" : "false") + ";\n";
    body += R"JS(
        const internals = window.__QUORVEL__;
        const pageDispatch = internals.dispatch;
        const event = new Promise((resolve) => {
          internals.dispatch = (m) => { if (pageDispatch) pageDispatch(m); if (String(m).includes('"app.pong"')) resolve(JSON.parse(m)); };
        });
        const reply = JSON.parse(await internals.send(JSON.stringify({ id: 900001, method: "app.ping", params: { payload: "probe" } })));
        const pong = await Promise.race([event, new Promise((r) => setTimeout(() => r(null), 3000))]);
        internals.dispatch = pageDispatch;
        // The text faces that loaded: the page loads most of them after its first frame, so wait for its mark.
        for (let i = 0; i < 200 && performance.getEntriesByName("fonts-loaded").length === 0; i++) await new Promise((r) => setTimeout(r, 50));
        await Promise.race([document.fonts.ready, new Promise((r) => setTimeout(r, 10000))]);
        const fonts = [...new Set([...document.fonts].filter((f) => f.status === "loaded")
          .map((f) => `${f.style} ${f.weight} ${f.family.replace(/^["']|["']$/g, "")}`))].sort();
        // The developer gallery, when asked for: a diagram and a diff from the worker must draw.
        let gallery = null;
        if (location.pathname === "/dev/gallery") {
          await internals.send(JSON.stringify({ id: 900002, method: "localSettings.apply", params: { delta: { devModeEnabled: true } } }));
          const shown = async (selector) => {
            for (let i = 0; i < 600 && !document.querySelector(selector); i++) await new Promise((r) => setTimeout(r, 50));
            return document.querySelector(selector) !== null;
          };
          gallery = { diagram: await shown(".md-mermaid-svg svg"), largeDiff: await shown("[data-gallery=large-diff] .diff-add") };
          document.querySelector(".md-mermaid")?.scrollIntoView();
        }
        // A session screen, when asked for: its conversation must draw tool cards and markdown.
        let session = null;
        if (/^\/session\/[^/]+$/.test(location.pathname)) {
          const count = () => `${document.querySelectorAll("[data-vkey]").length}/${document.querySelectorAll("[data-testid=msg-tool]").length}`;
          for (let i = 0; i < 1800 && !document.querySelector("[data-testid=msg-tool]"); i++) await new Promise((r) => setTimeout(r, 50));
          // The conversation arrives in pages and updates: read it once it has stopped changing for a second.
          for (let i = 0, last = count(), still = 0; i < 1800 && still < 20; i++) {
            await new Promise((r) => setTimeout(r, 50));
            const now = count();
            still = now === last ? still + 1 : 0;
            last = now;
          }
          const mark = performance.getEntriesByName("conversation-shown")[0];
          session = { rows: document.querySelectorAll("[data-vkey]").length, tools: document.querySelectorAll("[data-testid=msg-tool]").length,
            markdown: document.querySelectorAll(".msg-agent .md").length,
            shownMs: mark ? Math.round(performance.timeOrigin + mark.startTime - hostStartedAt) : null };
        }
        // With a voice agent set up, what the session's microphone shows and what a press says.
        let voice = null;
        if (probeVoice && session) {
          await internals.send(JSON.stringify({ id: 900003, method: "voice.setConfig", params: { agentId: "probe-agent", transport: "service" } }));
          const mic = "[data-testid=agent-send][data-voice]";
          for (let i = 0; i < 200 && !document.querySelector(mic); i++) await new Promise((r) => setTimeout(r, 50));
          const button = document.querySelector(mic);
          voice = { button: button?.dataset.voice ?? null, label: button?.getAttribute("aria-label") ?? null, dialog: null };
          if (voice.button === "unavailable") {
            button.click();
            for (let i = 0; i < 100 && !document.querySelector("[data-testid=modal]"); i++) await new Promise((r) => setTimeout(r, 50));
            const modal = document.querySelector("[data-testid=modal]");
            voice.dialog = modal?.textContent ?? null;
            modal?.querySelector("button")?.click();
          }
        }
        // What this web view offers the voice assistant: WebRTC, and an audio capture
        // (granted to the app's own page by the host; the machine may have no device).
        const media = { peerConnection: typeof RTCPeerConnection === "function",
          getUserMedia: typeof navigator.mediaDevices?.getUserMedia === "function", capture: null, offer: null };
        const within = (p, ms) => Promise.race([p, new Promise((_, reject) => setTimeout(() => reject(new Error("timeout")), ms))]);
        if (media.getUserMedia) {
          try {
            const stream = await within(navigator.mediaDevices.getUserMedia({ audio: true }), 10000);
            media.capture = `granted ${stream.getAudioTracks().length}`;
            for (const track of stream.getTracks()) track.stop();
          } catch (e) { media.capture = e.name === "Error" ? e.message : e.name; }
        }
        if (media.peerConnection) {
          try {
            const pc = new RTCPeerConnection();
            pc.addTransceiver("audio");
            const offer = await within(pc.createOffer(), 10000);
            media.offer = /\bm=audio\b/.test(offer.sdp) ? "audio" : "no audio";
            pc.close();
          } catch (e) { media.offer = e.name === "Error" ? e.message : e.name; }
        }
        // What the page's policy refused so far, then proof that it is in force.
        const violations = [...(window.__QUORVEL_CSP__ || [])];
        let evalRefused = false;
        try { (0, eval)("1"); } catch { evalRefused = true; }
        // Leaving the app: a web link goes to the system browser, anything else nowhere.
        const link = document.createElement("a");
        link.href = "https://example.com/opened";
        document.body.appendChild(link);
        link.click();
        location.href = "file:///etc/passwd";
        await new Promise((r) => setTimeout(r, 500));
        return JSON.stringify({ reply, pong, fonts, gallery, session, voice, media, violations, evalRefused, locationAfter: location.href });
    )JS";
    // The page text must survive the asynchronous call; the callback's unique_ptr frees this pair.
    auto* carry = new std::pair<Host*, std::string>(host, std::move(page));
    webkit_web_view_call_async_javascript_function(
        host->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::pair<Host*, std::string>> carry(static_cast<std::pair<Host*, std::string>*>(data));
            Host* host = carry->first;
            std::string bridge = takeString(source, result, true);
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - host->started).count();
            // The report is assembled as raw JSON: page comes from probeTick, bridge is JSON or
            // "null", and firstReplyMs is -1 if the page never got a reply.
            finishProbe(host, "{\"page\":" + carry->second + ",\"bridge\":" + bridge + ",\"firstReplyMs\":" +
                                  std::to_string(host->firstReplyMs) + ",\"reportMs\":" + std::to_string(ms) + "}\n");
        },
        carry);
}

// Test mode, first step: waits for the page to settle and reads what it shows.
gboolean probeTick(gpointer data) {
    // Reads the page's boot info, app state, greeting, location and title as one JSON string.
    auto* host = static_cast<Host*>(data);
    const char* script =
        "JSON.stringify({boot: window.__QUORVEL_BOOT__ || null,"
        " state: (document.querySelector('[data-testid=app]') || {dataset: {}}).dataset.state || null,"
        " hello: (document.querySelector('[data-testid=hello]') || {}).textContent || null,"
        " path: location.pathname, origin: location.origin, title: document.title})";
    webkit_web_view_evaluate_javascript(
        host->view, script, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* host = static_cast<Host*>(data);
            std::string page = takeString(source, result, false);
            // The page counts as settled once its app element reports state "ready" or "failed".
            bool settled = page.find("\"state\":\"ready\"") != std::string::npos ||
                           page.find("\"state\":\"failed\"") != std::string::npos;
            // Probe attempts start at 1, so the probe runs anyway on the 500th unsettled reading;
            // until then each reading schedules the next 20 ms later.
            if (settled || ++host->probeAttempts > 500) probeBridge(host, std::move(page));
            else g_timeout_add(20, probeTick, host);
        },
        host);
    // The timer is rescheduled only from the evaluation callback, so at most one evaluation is in
    // flight at a time.
    return G_SOURCE_REMOVE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* host = static_cast<Host*>(data);
    // Each committed load gets a fresh bridge client on the core thread, so the old page's client
    // is disconnected first.
    if (event == WEBKIT_LOAD_COMMITTED) {
        boost::asio::post(host->io, [host] {
            if (host->client) host->core->bridge().disconnect(host->client);
            host->client = host->core->bridge().connect([host](std::string text) { pushEvent(host, std::move(text)); });
        });
    }
    // The probe starts once, on the first finished load; a nonzero probeAttempts keeps later loads
    // from starting it again.
    if (event == WEBKIT_LOAD_FINISHED && !host->options.probeReport.empty() && host->probeAttempts == 0) {
        host->probeAttempts = 1;
        g_timeout_add(20, probeTick, host);
    }
}

WebKitWebContext* makeContext(Host* host) {
    // Cookies, local storage and caches of the page: the user's alone, like the core's files.
    std::string data = platform::privateDirectory(platform::dataDirectory() + "/webview");
    std::string cache = platform::privateDirectory(platform::cacheDirectory() + "/webview");
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // The context keeps the manager; this drops only the local reference.
    g_object_unref(manager);
    // Host is passed as user data so serveScheme can reach the file table.
    webkit_web_context_register_uri_scheme(context, kScheme, serveScheme, host, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Registering the scheme as secure makes the app's pages a secure context, which getUserMedia
    // and similar APIs require.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return context;
}

}  // namespace

int runDesktop(const DesktopOptions& options) {
    // Before WebKit starts its processes: they create the storage files with modes
    // of their own choosing, so the inherited mask is what keeps them private.
    platform::usePrivateFileModes();
    // Fails with exit code 1 before any thread or WebKit process has started.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "fatal error: cannot open the display; the desktop window needs a graphical session "
                     "(or start with --serve to use a browser)\n";
        return 1;
    }
    auto host = std::make_unique<Host>();
    host->options = options;

    // The core runs on its own thread; its state is touched only there.
    auto guard = boost::asio::make_work_guard(host->io);
    std::promise<void> coreReady;
    // The lambda captures by reference; host, options and coreReady outlive the thread because it
    // is joined before runDesktop returns.
    host->coreThread = std::thread([&] {
        // The core is built on its own thread, and after io.run() returns it is destroyed there as
        // well.
        host->core = std::make_unique<app::CoreApp>(
            host->io.get_executor(), app::HostInfo{"desktop", [](const std::string& url) { platform::openExternal(url); }});
        host->core->setLaunchOptions(options.launch);
        for (const auto& link : options.links) host->core->openLink(link);
        // Storage, keyring and the account's cache are read while the window and its page load.
        host->core->beginStartUp();
        // Only set when a SingleInstance is given: links from a later start go to the core, and
        // the window is raised on the main thread.
        if (options.instance) {
            Host* h = host.get();
            options.instance->serve(h->io.get_executor(), [h](std::vector<std::string> links) {
                for (auto& link : links) h->core->openLink(std::move(link));
                onMainThread([h] {
                    if (h->window) gtk_window_present(GTK_WINDOW(h->window));
                });
            });
        }
        // The main thread waits for this before gtk_main, so the core and instance serving are set
        // up first.
        coreReady.set_value();
        host->io.run();
        host->core.reset();
    });
    // The window and its web view are made while the core starts (storage,
    // keyring, settings): the page's first messages wait in the core's queue.

    // Notifications the page asks for go out through the OS; their actions come back to the core.
    {
        Host* h = host.get();
        host->notifier = std::make_unique<Notifier>([h](const std::string& tag, const std::string& action) {
            if (action == "default" && h->window) gtk_window_present(GTK_WINDOW(h->window));
            // The "default" action also raises the window; every action, default or not, is passed
            // on to the core.
            h->core->notificationAction(tag, action);
        });
        // Waiting permission requests: a count on the launcher's icon and, while the window is
        // not the active one, its urgency hint (the window manager marks it; focusing clears it).
        boost::asio::post(host->io, [h] {
            h->core->setBadgeHost([h](std::size_t waiting) {
                onMainThread([h, waiting] {
                    if (h->notifier) h->notifier->setBadge(waiting);
                    if (h->window)
                        gtk_window_set_urgency_hint(GTK_WINDOW(h->window),
                                                    waiting > 0 && !gtk_window_is_active(GTK_WINDOW(h->window)));
                });
            });
        });
        // Without an available notifier, the core is never given a notification host.
        if (host->notifier->available())
            boost::asio::post(host->io, [h] {
                h->core->setNotificationHost([h](app::CoreApp::HostNotification n) {
                    onMainThread([h, n = std::move(n)] {
                        if (h->notifier) h->notifier->show(n.tag, n.title, n.body, n.actions, n.openLabel);
                    });
                });
            });
    }

    WebKitWebContext* context = makeContext(host.get());
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start into the top frame, so __QUORVEL__ exists before any page script
    // runs.
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    if (!options.probeReport.empty()) {
        // Test mode records every refusal of the page's policy from the first byte on.
        WebKitUserScript* watch = webkit_user_script_new(
            "window.__QUORVEL_CSP__ = []; document.addEventListener('securitypolicyviolation', "
            "(e) => window.__QUORVEL_CSP__.push(e.violatedDirective + ' ' + e.blockedURI));",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, watch);
        webkit_user_script_unref(watch);
    }
    if (host->startupMarks) {
        WebKitUserScript* marks = webkit_user_script_new(kMarkScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, marks);
        webkit_user_script_unref(marks);
        // The signal detail and the registered handler name must both match the quorvelMark name
        // in kMarkScript.
        g_signal_connect(content, "script-message-with-reply-received::quorvelMark", G_CALLBACK(onMarkMessage), host.get());
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvelMark", nullptr);
    }
    g_signal_connect(content, "script-message-with-reply-received::quorvel", G_CALLBACK(onScriptMessage), host.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

    host->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, nullptr));
    // The view holds the content manager, so only the local reference is released here.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(host->view);
    // Turns off the inspector and windows opened by script without a user action.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(host->view, "decide-policy", G_CALLBACK(onDecidePolicy), host.get());
    // Audio capture for the voice assistant; whether this WebKit build can also do
    // WebRTC the page finds out itself and says so when it cannot.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
    // Mock capture devices are enabled only for a voice probe run, so capture can be tested on a
    // machine with no microphone.
    if (!options.probeReport.empty() && options.probeVoice)
        webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    // No user data is passed, because onPermissionRequest needs only kOrigin.
    g_signal_connect(host->view, "permission-request", G_CALLBACK(onPermissionRequest), nullptr);
    g_signal_connect(host->view, "load-changed", G_CALLBACK(onLoadChanged), host.get());

    host->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(host->window), "Quorvel");
    gtk_window_set_default_size(GTK_WINDOW(host->window), 800, 600);
    gtk_window_set_resizable(GTK_WINDOW(host->window), TRUE);
    gtk_window_set_role(GTK_WINDOW(host->window), "main");
    // A missing icon, or one that cannot be decoded, leaves the default icon unchanged.
    if (const auto* icon = host->files.find("/icon-32.png")) {
        if (auto bytes = host->files.read(*icon)) {
            // The stream does not own the bytes (no destroy function), so bytes must outlive it;
            // both go out of scope in this block.
            GInputStream* in = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
            if (GdkPixbuf* pix = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) {
                gtk_window_set_default_icon(pix);
                g_object_unref(pix);
            }
            g_object_unref(in);
        }
    }
    gtk_container_add(GTK_CONTAINER(host->window), GTK_WIDGET(host->view));
    // The window's destruction ends gtk_main, which is what starts teardown.
    g_signal_connect(host->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    // The user has come to the window: it no longer asks for attention.
    g_signal_connect(host->window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                         return FALSE;
                     }), nullptr);
    gtk_widget_show_all(host->window);

    // Ensures a leading slash: "" becomes "/", "settings" becomes "/settings", and "/x" stays as
    // it is.
    std::string route = options.route.empty() || options.route.front() != '/' ? "/" + options.route : options.route;
    webkit_web_view_load_uri(host->view, (std::string(kOrigin) + route).c_str());

    // Enters the main loop only after the core thread has finished its setup.
    coreReady.get_future().wait();
    gtk_main();

    // With view cleared, event lambdas that run after this point drop their event instead of
    // calling into the view.
    host->view = nullptr;
    host->notifier.reset();
    // With the guard gone and stop posted as a handler, io.run() returns on the core thread, which
    // then destroys the core.
    guard.reset();
    boost::asio::post(host->io, [h = host.get()] { h->io.stop(); });
    // The join must come before the context is released and before host goes out of scope, since
    // the core thread uses both.
    host->coreThread.join();
    g_object_unref(context);
    return 0;
}

}  // namespace quorvel::desktop
