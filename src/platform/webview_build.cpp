#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/app_core.hpp"
#include "platform/bridge.hpp"
#include "platform/gobject.hpp"
#include "platform/page_api.hpp"
#include "platform/page_policy.hpp"
#include "platform/webview_native.hpp"
#include "platform/window.hpp"

// Building a web view: its engine object, its scripts, and the handlers of
// its signals, all connected here. What a page may do is decided in
// page_policy; the calls it makes go over the bridge.

namespace varnel::platform {

namespace {

// The script world of the shell's own calls into a page.
constexpr const char* kShellWorld = "varnel-shell";

struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

// Scheme, host and port of a URI; empty when it does not parse.
std::string uri_scheme_host_port(const std::string& uri) {
  GUriPtr parsed(g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!parsed) {
    return "";
  }
  const char* host = g_uri_get_host(parsed.get());
  return std::string(g_uri_get_scheme(parsed.get())) + "://" + (host ? host : "") + ":" +
         std::to_string(g_uri_get_port(parsed.get()));
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && n->on_new_window) {
    n->on_new_window(uri);
  }
  return nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  auto core = n->core.lock();
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // Decided in page_policy.
  if (!page_policy::may_navigate(core && n->label == core->context.local_webview, uri ? uri : "")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The dialog runs after this handler returns, and its operation is released
// once the dialog is cancelled or the printing ends; the gate opens again then.
void watch_print(WebKitWebView* view, WebKitPrintOperation* operation) {
  auto* view_ref = new GWeakRef;
  g_weak_ref_init(view_ref, view);
  g_object_weak_ref(
      G_OBJECT(operation),
      [](gpointer data, GObject*) {
        auto* ref = static_cast<GWeakRef*>(data);
        if (GObject* alive = static_cast<GObject*>(g_weak_ref_get(ref))) {
          if (auto* n = static_cast<WebView::Native*>(g_object_get_data(alive, kViewKey))) {
            n->prints.closed(page_policy::PrintGate::Clock::now());
          }
          g_object_unref(alive);
        }
        g_weak_ref_clear(ref);
        delete ref;
      },
      view_ref);
}

// Any frame's print() comes here, the main frame's or another origin's.
gboolean on_print(WebKitWebView* view, WebKitPrintOperation* operation, gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  const auto now = page_policy::PrintGate::Clock::now();
  // Decided in page_policy's print gate.
  if (const auto refused = n->prints.request(on_screen(*n), now)) {
    if (n->prints.report(now)) {
      std::cerr << "dropped a print request of " + n->committed_uri + ": " + std::string(*refused) +
                       "\n";
    }
    return TRUE;
  }
  watch_print(view, operation);
  return FALSE;
}

// The owner acts from the loop: closing the view inside the engine's own
// handler would pull it out from under the engine.
void report_load_failure(const WebView::Native& n, std::string url, std::string reason) {
  auto core = n.core.lock();
  if (!core || !n.on_load_failed) {
    return;
  }
  (void)core->dispatcher->post(
      [hook = n.on_load_failed, failure = LoadFailure{std::move(url), std::move(reason)}] {
        hook(failure);
      });
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  if (!n->on_load_failed || n->closed) {
    return FALSE;
  }
  // Which failures count is decided in page_policy.
  std::optional<std::string> reason = page_policy::load_failure(error, 0);
  if (!reason) {
    return FALSE;
  }
  report_load_failure(*n, uri ? uri : "", std::move(*reason));
  // The owner takes the page away; the engine's error page would only flash.
  return TRUE;
}

// A main document answered with a server error fails like one that never came.
void check_main_status(WebKitWebView* view, const WebView::Native& n) {
  if (!n.on_load_failed) {
    return;
  }
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  if (response == nullptr) {
    return;
  }
  if (std::optional<std::string> reason =
          page_policy::load_failure(nullptr, webkit_uri_response_get_status_code(response))) {
    report_load_failure(n, n.committed_uri, std::move(*reason));
  }
}

gboolean on_no_answer(gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  n->answer_watch.reset();
  WebKitWebView* view = n->view.get();
  // The load ended some other way: it failed, was stopped or became a download.
  if (!webkit_web_view_is_loading(view)) {
    return G_SOURCE_REMOVE;
  }
  const char* uri = webkit_web_view_get_uri(view);
  report_load_failure(*n, uri ? uri : "", page_policy::no_answer_reason());
  // The engine reports the stopped load as cancelled, which counts as no
  // failure: the report above is the load's one.
  webkit_web_view_stop_loading(view);
  return G_SOURCE_REMOVE;
}

// A new load replaces the watch of the one before, so no stale watch stops
// it. The watch runs on the GUI thread's loop, like the view's signals.
void watch_answer(WebView::Native& n) {
  GSourcePtr watch(g_timeout_source_new(static_cast<guint>(
      std::chrono::duration_cast<std::chrono::milliseconds>(page_policy::kAnswerLimit).count())));
  g_source_set_callback(watch.get(), on_no_answer, &n, nullptr);
  g_source_attach(watch.get(), nullptr);
  n.answer_watch = std::move(watch);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  // How long a load may go unanswered is decided in page_policy.
  if (event == WEBKIT_LOAD_STARTED && n->on_load_failed) {
    watch_answer(*n);
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    n->answer_watch.reset();
    const char* uri = webkit_web_view_get_uri(view);
    n->committed_uri = uri ? uri : "";
    check_main_status(view, *n);
  }
}

// Same-document navigations change the URL without a commit; they cannot
// change the origin, so only a URL on the committed origin is taken.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && !n->committed_uri.empty() &&
      uri_scheme_host_port(uri) == uri_scheme_host_port(n->committed_uri)) {
    n->committed_uri = uri;
  }
}

// Found by label: a view being destroyed has already left its window.
void unfullscreen_window(WebView::Native& n) {
  if (!n.fullscreen) {
    return;
  }
  n.fullscreen = false;
  auto core = n.core.lock();
  if (!core) {
    return;
  }
  std::shared_ptr<Window> window;
  {
    std::lock_guard lock(core->views_mutex);
    if (const auto found = core->windows.find(n.window_label); found != core->windows.end()) {
      window = found->second;
    }
  }
  if (GtkWindow* native = window ? window->native() : nullptr) {
    gtk_window_unfullscreen(native);
  }
}

// Only the page on screen may take the whole screen; the engine then makes
// the window fullscreen, after this handler.
gboolean on_enter_fullscreen(WebKitWebView*, gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  if (!on_screen(*n)) {
    return TRUE;
  }
  n->fullscreen = true;
  return FALSE;
}

// The engine goes on after this signal: it lays the page out again and waits
// for the page's next frames; a view hidden or destroyed before they come
// crashes it. Two frames of the page's own mark the end.
gboolean on_leave_fullscreen(WebKitWebView* view, gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  n->fullscreen = false;
  n->settling = true;
  constexpr std::string_view kFrames =
      "await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));";
  webkit_web_view_call_async_javascript_function(
      view, kFrames.data(), static_cast<gssize>(kFrames.size()), nullptr, kShellWorld, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, nullptr));
        if (WebView::Native* settled = native_of(WEBKIT_WEB_VIEW(source))) {
          settled->settling = false;
        }
      },
      nullptr);
  return FALSE;
}

void on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  n->committed_uri.clear();
  // No page is left to leave fullscreen; the window does.
  unfullscreen_window(*n);
}

gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->type == GDK_BUTTON_PRESS) {
    record_button_press(widget, event);
  }
  return FALSE;
}

// The view's handler after this one still gets the release.
gboolean on_button_release(GtkWidget* widget, GdkEventButton* event, gpointer) {
  record_button_release(widget, event);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  unfullscreen_window(*n);
  n->closed = true;
  n->committed_uri.clear();
  n->answer_watch.reset();
  if (auto core = n->core.lock()) {
    core->forget_webview(n->label, n->owner);
  }
}

void on_download_finished(WebKitDownload* download, gpointer) {
  WebView::Native* n = native_of(webkit_download_get_web_view(download));
  WebKitURIRequest* request = webkit_download_get_request(download);
  if (n && n->on_download && request) {
    n->on_download(
        DownloadEvent{DownloadEvent::Kind::kFinished, webkit_uri_request_get_uri(request)});
  }
}

}  // namespace

// The page leaves as on Escape, from a world of our own where the page's
// scripts cannot replace the call, and the engine is given time to finish
// (see on_leave_fullscreen). A page that does not leave in time loses the
// window's fullscreen all the same.
void end_fullscreen(WebView::Native& n) {
  if (!n.fullscreen && !n.settling) {
    return;
  }
  if (n.fullscreen) {
    constexpr std::string_view kLeave = "document.exitFullscreen();";
    webkit_web_view_evaluate_javascript(n.view.get(), kLeave.data(),
                                        static_cast<gssize>(kLeave.size()), kShellWorld, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  bool late = false;
  const guint timer = g_timeout_add(
      1000,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  while ((n.fullscreen || n.settling) && !n.closed && !late) {
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!late) {
    g_source_remove(timer);
  }
  n.settling = false;
  unfullscreen_window(n);
}

void dispatch_download(WebKitDownload* download) {
  WebView::Native* n = native_of(webkit_download_get_web_view(download));
  WebKitURIRequest* request = webkit_download_get_request(download);
  if (!n || !n->on_download || !request) {
    return;
  }
  // Like prints, only the page on screen may start one.
  if (!on_screen(*n)) {
    std::cerr << std::string("dropped a download of ") + webkit_uri_request_get_uri(request) +
                     ": the page is not on screen\n";
    webkit_download_cancel(download);
    return;
  }
  if (!n->on_download(
          DownloadEvent{DownloadEvent::Kind::kRequested, webkit_uri_request_get_uri(request)})) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

Result<std::shared_ptr<WebView>> make_webview(AppCore& core, const Window& window, WebViewSpec spec,
                                              LogicalPosition position, LogicalSize size) {
  {
    std::lock_guard lock(core.views_mutex);
    if (core.webviews.contains(spec.label)) {
      return fail("a web view labelled " + spec.label + " exists already");
    }
  }
  auto webview = std::make_shared<WebView>(core.weak_from_this(), spec.label, window.label());
  WebView::Native& n = webview->parts();
  n.core = core.weak_from_this();
  n.label = spec.label;
  n.window_label = window.label();
  n.gui_thread = core.gui_thread;
  n.owner = webview.get();
  n.on_new_window = std::move(spec.on_new_window);
  n.on_download = std::move(spec.on_download);
  n.on_load_failed = std::move(spec.on_load_failed);

  n.bridge_key = make_bridge_key();
  const std::string page_api = page_api_script(n.bridge_key);

  n.content = adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = n.content.get();
  for (const std::string_view source :
       {std::string_view(page_api), std::string_view(spec.initialization_script)}) {
    if (source.empty()) {
      continue;
    }
    const std::string text(source);
    UserScriptPtr script(webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
  }
  if (Result<void> bridged = connect_bridge(n); !bridged) {
    return fail(bridged.error());
  }

  n.view = retain(
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context.get(),
                                   "user-content-manager", content, nullptr)));
  WebKitWebView* view = n.view.get();
  g_object_set_data(G_OBJECT(view), kViewKey, &n);
  g_object_set_data_full(G_OBJECT(view), kViewLabelKey, g_strdup(spec.label.c_str()), g_free);

  g_signal_connect(view, "create", G_CALLBACK(on_create), &n);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &n);
  g_signal_connect(view, "print", G_CALLBACK(on_print), &n);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &n);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &n);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), &n);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_gone), &n);
  g_signal_connect(view, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), &n);
  g_signal_connect(view, "leave-fullscreen", G_CALLBACK(on_leave_fullscreen), &n);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &n);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), &n);
  g_signal_connect(view, "destroy", G_CALLBACK(on_destroy), &n);

  GtkWidget* widget = GTK_WIDGET(view);
  if (spec.auto_resize) {
    gtk_widget_set_halign(widget, GTK_ALIGN_FILL);
    gtk_widget_set_valign(widget, GTK_ALIGN_FILL);
    gtk_widget_set_hexpand(widget, TRUE);
    gtk_widget_set_vexpand(widget, TRUE);
  } else {
    gtk_widget_set_halign(widget, GTK_ALIGN_START);
    gtk_widget_set_valign(widget, GTK_ALIGN_START);
    gtk_widget_set_margin_start(widget, static_cast<gint>(position.x));
    gtk_widget_set_margin_top(widget, static_cast<gint>(position.y));
    gtk_widget_set_size_request(widget, static_cast<gint>(size.width),
                                static_cast<gint>(size.height));
  }
  gtk_overlay_add_overlay(window_overlay(window), widget);
  gtk_widget_show(widget);

  {
    std::lock_guard lock(core.views_mutex);
    core.webviews.emplace(spec.label, webview);
  }
  webkit_web_view_load_uri(view, spec.url.c_str());
  return webview;
}

}  // namespace varnel::platform
