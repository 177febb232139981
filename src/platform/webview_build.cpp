#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/app_core.hpp"
#include "platform/bridge.hpp"
#include "platform/downloads.hpp"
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
void report_failure(WebView::Native& n, LoadFailure failure) {
  n.document_shown = false;
  auto core = n.core.lock();
  if (!core || !n.on_load_failed) {
    return;
  }
  (void)core->dispatcher->post(
      [hook = n.on_load_failed, failure = std::move(failure)] { hook(failure); });
}

void report_load_failure(WebView::Native& n, std::string url, std::string reason) {
  report_failure(n, LoadFailure{std::move(url), std::move(reason)});
}

// Runs `step` from the loop, once the engine's handler has returned, if the
// view is still open then.
void later(WebKitWebView* view, std::function<void(WebKitWebView*, WebView::Native&)> step) {
  struct Later {
    GWeakRef view;
    std::function<void(WebKitWebView*, WebView::Native&)> step;
  };
  auto* pending = new Later{{}, std::move(step)};
  g_weak_ref_init(&pending->view, view);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        auto* pending = static_cast<Later*>(data);
        if (GPtr<WebKitWebView> alive =
                adopt(static_cast<WebKitWebView*>(g_weak_ref_get(&pending->view)))) {
          WebView::Native* n = native_of(alive.get());
          if (n && !n->closed) {
            pending->step(alive.get(), *n);
          }
        }
        return G_SOURCE_REMOVE;
      },
      pending,
      [](gpointer data) {
        auto* pending = static_cast<Later*>(data);
        g_weak_ref_clear(&pending->view);
        delete pending;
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

// A main document answered with a server error fails like one that never
// came, and so does one whose sign-in the user cancelled.
void check_main_status(WebKitWebView* view, WebView::Native& n) {
  if (!n.on_load_failed) {
    return;
  }
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  if (response == nullptr) {
    return;
  }
  const unsigned status = webkit_uri_response_get_status_code(response);
  // The engine shows the server's refusal once the user cancelled the sign-in.
  if (n.sign_in_load == n.loads && page_policy::refuses_sign_in(status)) {
    report_load_failure(n, n.committed_uri, page_policy::sign_in_cancelled_reason());
    return;
  }
  if (std::optional<std::string> reason = page_policy::load_failure(nullptr, status)) {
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
  if (event == WEBKIT_LOAD_STARTED) {
    ++n->loads;
    n->load_committed = false;
    n->answer_watch.reset();
    // Which loads may go unanswered how long is decided in page_policy.
    if (n->on_load_failed && page_policy::answer_limit_applies(n->document_shown)) {
      watch_answer(*n);
    }
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    n->answer_watch.reset();
    n->load_committed = true;
    n->document_shown = true;
    const char* uri = webkit_web_view_get_uri(view);
    n->committed_uri = uri ? uri : "";
    check_main_status(view, *n);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    n->restarts.loaded();
  }
}

// Whether the engine's sign-in dialog is still over the view: the only
// widget shown that a view of ours holds inside.
bool dialog_up(WebKitWebView* view) {
  int children = 0;
  gtk_container_forall(
      GTK_CONTAINER(view),
      [](GtkWidget* child, gpointer count) {
        if (gtk_widget_get_visible(child)) {
          ++*static_cast<int*>(count);
        }
      },
      &children);
  return children > 0;
}

// Stands in for the answer watch while the user is asked to sign in. The
// engine's dialog answers without a signal, so its going is the answer; then
// the load gets a fresh limit. A new load or a commit replaces this watch.
gboolean on_sign_in_pending(gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  if (dialog_up(n->view.get())) {
    return G_SOURCE_CONTINUE;
  }
  // Replaces this very source, which ends with this call.
  watch_answer(*n);
  return G_SOURCE_REMOVE;
}

// A password or a client certificate for the main document: its load waits
// on the user, so its limit pauses until the request is answered. The
// engine's own handler, after this one, asks the user.
gboolean on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest*, gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  const bool main_document = webkit_web_view_is_loading(view) && !n->load_committed;
  if (!n->on_load_failed || !main_document) {
    return FALSE;
  }
  n->sign_in_load = n->loads;
  if (page_policy::answer_limit_applies(n->document_shown)) {
    GSourcePtr pending(g_timeout_source_new(250));
    g_source_set_callback(pending.get(), on_sign_in_pending, n, nullptr);
    g_source_attach(pending.get(), nullptr);
    n->answer_watch = std::move(pending);
  }
  return FALSE;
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

// As a browser does for a crashed tab: the page on screen loads again at its
// last address, the start page too. A hidden server page goes, so that
// opening it makes it afresh; so does one that keeps ending its process
// (decided in page_policy's restarts).
void on_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  // No page is left to leave fullscreen; the window does.
  unfullscreen_window(*n);
  const char* loading = webkit_web_view_get_uri(view);
  std::string address = !n->committed_uri.empty() ? n->committed_uri : (loading ? loading : "");
  n->committed_uri.clear();
  n->document_shown = false;
  n->answer_watch.reset();
  if (n->closed) {
    return;
  }
  // The page the program shows, also in a minimised window.
  const bool shown = gtk_widget_get_visible(GTK_WIDGET(view));
  if (n->on_load_failed &&
      (!shown || address.empty() || !n->restarts.allow(page_policy::Restarts::Clock::now()))) {
    report_failure(*n,
                   LoadFailure{std::move(address), page_policy::process_gone_reason(reason), true});
    return;
  }
  if (address.empty()) {
    return;
  }
  later(view, [address = std::move(address)](WebKitWebView* view, WebView::Native&) {
    webkit_web_view_load_uri(view, address.c_str());
  });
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

// A download's own file, from the name chosen to the download's end.
struct DownloadFile {
  std::string url;
  std::optional<ReservedFile> reserved;
};
constexpr const char* kDownloadFileKey = "varnel-download-file";

DownloadFile* download_file(WebKitDownload* download) {
  return static_cast<DownloadFile*>(g_object_get_data(G_OBJECT(download), kDownloadFileKey));
}

// The engine would save under the page's name in a directory of its choice,
// and fail, then delete, where that name is taken. Each download gets a
// file of its own, made here before the engine writes into it.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  DownloadFile* file = download_file(download);
  if (file == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // While it runs, the engine writes beside the destination, and moves a
  // file in its way aside under a second name: neither may be the user's.
  constexpr std::string_view kEngineFiles[] = {".wkdownload", ".wkdownload~"};
  const std::optional<std::filesystem::path> dir = download_dir();
  Result<ReservedFile> reserved = dir ? reserve_file(*dir, suggested ? suggested : "", kEngineFiles)
                                      : fail("no home directory");
  GCharPtr uri(reserved ? g_filename_to_uri(reserved->path.c_str(), nullptr, nullptr) : nullptr);
  if (!reserved || !uri) {
    if (reserved) {
      remove_reserved(*reserved);
    }
    std::cerr << "cannot download " + file->url + ": " +
                     (reserved ? "the file name is not a path" : reserved.error()) + "\n";
    webkit_download_cancel(download);
    return TRUE;
  }
  file->reserved = std::move(*reserved);
  // The file is the one just made for this download.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  DownloadFile* file = download_file(download);
  if (file == nullptr) {
    return;
  }
  if (file->reserved) {
    remove_reserved(*file->reserved);
  }
  // Only this program cancels downloads, and says why where it does.
  if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    std::cerr << "cannot download " + file->url + ": " + (error ? error->message : "") + "\n";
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

void end_page(WebView::Native& n) {
  WebKitWebView* view = n.closed ? nullptr : n.view.get();
  if (view == nullptr) {
    return;
  }
  webkit_web_view_stop_loading(view);
}

void dispatch_download(WebKitDownload* download) {
  WebView::Native* n = native_of(webkit_download_get_web_view(download));
  WebKitURIRequest* request = webkit_download_get_request(download);
  // Like prints, only the page on screen may start one; one of no page of
  // ours, or of a page gone, would go where the engine puts it.
  if (!n || !n->on_download || !request || !on_screen(*n)) {
    std::cerr << std::string("dropped a download of ") +
                     (request ? webkit_uri_request_get_uri(request) : "") +
                     ": the page is not on screen\n";
    webkit_download_cancel(download);
    return;
  }
  if (!n->on_download(
          DownloadEvent{DownloadEvent::Kind::kRequested, webkit_uri_request_get_uri(request)})) {
    webkit_download_cancel(download);
    return;
  }
  g_object_set_data_full(G_OBJECT(download), kDownloadFileKey,
                         new DownloadFile{webkit_uri_request_get_uri(request), std::nullopt},
                         [](gpointer file) { delete static_cast<DownloadFile*>(file); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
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
  g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), &n);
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
