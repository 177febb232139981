#include "platform/webview.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/app_core.hpp"
#include "platform/gobject.hpp"
#include "platform/gui_release.hpp"
#include "platform/page_api.hpp"
#include "platform/page_policy.hpp"
#include "platform/stop.hpp"
#include "platform/webview_native.hpp"

namespace varnel::platform {

namespace {

constexpr std::string_view kWindowCommandPrefix = "plugin:window|";

struct ScriptReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const {
    webkit_script_message_reply_unref(reply);
  }
};
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ScriptReplyUnref>;

struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

// 128 random bits in hexadecimal, from the kernel's generator.
std::string random_key() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      stop(std::string("cannot make a bridge key: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (const unsigned char byte : bytes) {
    key += kHex[byte >> 4];
    key += kHex[byte & 0xF];
  }
  return key;
}

}  // namespace

struct WebView::Native {
  std::weak_ptr<AppCore> core;
  std::string label;
  std::string window_label;
  std::thread::id gui_thread;
  const WebView* owner = nullptr;
  GPtr<WebKitWebView> view;
  GPtr<WebKitUserContentManager> content;
  bool closed = false;
  // The document the main frame shows, as committed; calls are judged by it.
  std::string committed_uri;
  // Known only to the page API in the main frame; calls without it come from
  // a frame or from a page script that bypassed the API.
  std::string bridge_key;
  std::function<void(const std::string&)> on_new_window;
  std::function<bool(const DownloadEvent&)> on_download;
  std::function<void(const LoadFailure&)> on_load_failed;
  page_policy::PrintGate prints;

  ~Native() {
    if (content) {
      g_signal_handlers_disconnect_by_data(content.get(), this);
      webkit_user_content_manager_unregister_script_message_handler(content.get(),
                                                                    kBridgeChannel.data());
    }
    if (view) {
      g_signal_handlers_disconnect_by_data(view.get(), this);
      g_object_set_data(G_OBJECT(view.get()), kViewKey, nullptr);
      if (!closed) {
        gtk_widget_destroy(GTK_WIDGET(view.get()));
      }
    }
  }
};

// Responder

// The engine's reply object for one call, released on the GUI thread.
struct Responder::Channel {
  std::weak_ptr<AppCore> core;
  std::thread::id gui_thread;
  std::string command;
  ScriptReplyPtr reply;
  GPtr<JSCContext> js;

  void send(const std::string& text) {
    if (!reply) {
      return;
    }
    GPtr<JSCValue> value = adopt(jsc_value_new_string(js.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply.get(), value.get());
    reply.reset();
  }

  ~Channel() {
    if (std::this_thread::get_id() != gui_thread && (reply || js)) {
      // Engine objects go back to the GUI thread to die.
      auto parts = std::make_unique<Channel>();
      parts->gui_thread = gui_thread;
      parts->reply = std::move(reply);
      parts->js = std::move(js);
      release_on_gui(std::move(parts), gui_thread);
    }
  }
};

Responder::Responder() = default;
Responder::Responder(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}
Responder::Responder(Responder&&) noexcept = default;

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (channel_) {
      answer(false, unanswered_message(channel_->command));
    }
    channel_ = std::move(other.channel_);
  }
  return *this;
}

Responder::~Responder() {
  if (channel_) {
    answer(false, unanswered_message(channel_->command));
  }
}

void Responder::resolve(std::string json_text) {
  answer(true, std::move(json_text));
}

void Responder::reject(std::string message) {
  answer(false, std::move(message));
}

void Responder::answer(bool ok, std::string text) {
  if (!channel_) {
    return;
  }
  std::string reply = (ok ? "r" : "e") + std::move(text);
  std::shared_ptr<Channel> channel(std::move(channel_));
  if (std::this_thread::get_id() == channel->gui_thread) {
    channel->send(reply);
    return;
  }
  if (auto core = channel->core.lock()) {
    // Refused once the loop has ended: the page is gone by then.
    (void)core->dispatcher->post([channel, reply] { channel->send(reply); });
  }
}

namespace {

template <class T, class F>
Result<T> with_native(const std::weak_ptr<AppCore>& weak, WebView::Native* native, F step) {
  return with_live_native<T>(weak, native, &WebView::Native::closed, kWebViewClosed,
                             std::move(step));
}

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

// The view's committed document as a caller: local for the local view on the
// app origin, remote for http and https, else nothing (no call is allowed).
std::optional<PageOrigin> committed_page(const AppCore& core, const WebView::Native& n) {
  GUriPtr parsed(g_uri_parse(n.committed_uri.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!parsed) {
    return std::nullopt;
  }
  const std::string_view scheme = g_uri_get_scheme(parsed.get());
  if (scheme == kAppScheme) {
    const char* host = g_uri_get_host(parsed.get());
    if (!core.context.local_webview.empty() && n.label == core.context.local_webview && host &&
        host == kAppHost && g_uri_get_port(parsed.get()) == -1) {
      return PageOrigin{true, n.committed_uri};
    }
    return std::nullopt;
  }
  if (scheme == "http" || scheme == "https") {
    return PageOrigin{false, n.committed_uri};
  }
  return std::nullopt;
}

// The page the user sees: shown, in a shown window. Hidden pages stay alive
// behind it and must not act on the screen.
bool on_screen(const WebView::Native& n) {
  return !n.closed && n.view && gtk_widget_is_visible(GTK_WIDGET(n.view.get()));
}

void window_command(const App& app, const WebView::Native& n, std::string_view operation,
                    Responder& responder, const std::string& command) {
  std::shared_ptr<Window> window = app.window(n.window_label);
  if (!window) {
    responder.reject(std::string(kWindowClosed));
    return;
  }
  Result<void> done;
  if (operation == "minimize") {
    done = window->minimize();
  } else if (operation == "toggle_maximize" || operation == "internal_toggle_maximize") {
    done = window->toggle_maximize();
  } else if (operation == "start_dragging") {
    done = window->start_dragging();
  } else if (operation == "close") {
    // Closed from the loop, not from inside the engine's own callback.
    (void)app.post([window] { (void)window->close(); });
  } else {
    responder.reject(not_found_message(command));
    return;
  }
  if (done) {
    responder.resolve("null");
  } else {
    responder.reject(done.error());
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  auto core = n->core.lock();
  if (!core || n->closed) {
    return FALSE;
  }
  auto channel = std::make_unique<Responder::Channel>();
  channel->core = core;
  channel->gui_thread = core->gui_thread;
  channel->reply = ScriptReplyPtr(webkit_script_message_reply_ref(reply));
  channel->js = retain(jsc_value_get_context(value));

  std::string command;
  nlohmann::json args = nlohmann::json::object();
  bool readable = false;
  bool from_page_api = false;
  if (jsc_value_is_object(value)) {
    GCharPtr text(jsc_value_to_json(value, 0));
    if (text) {
      nlohmann::json payload = nlohmann::json::parse(text.get(), nullptr, false);
      if (payload.is_object() && payload.contains("cmd") && payload["cmd"].is_string()) {
        command = payload["cmd"].get<std::string>();
        from_page_api = payload.contains("key") && payload["key"].is_string() &&
                        payload["key"].get<std::string>() == n->bridge_key;
        if (!payload.contains("args") || payload["args"].is_null()) {
          readable = true;
        } else if (payload["args"].is_object()) {
          args = std::move(payload["args"]);
          readable = true;
        }
      }
    }
  }
  channel->command = command;
  Responder responder(std::move(channel));
  if (!readable) {
    responder.reject("the command call cannot be read");
    return TRUE;
  }

  const std::optional<PageOrigin> origin = committed_page(*core, *n);
  if (!from_page_api || !origin || !core->context.permissions ||
      !core->context.permissions(command, n->window_label, n->label, *origin)) {
    responder.reject(not_allowed_message(command));
    return TRUE;
  }
  if (page_policy::needs_screen(command, core->context.screen_commands) && !on_screen(*n)) {
    responder.reject(page_policy::off_screen_message(command));
    return TRUE;
  }

  App app = core->handle();
  if (command.starts_with(kWindowCommandPrefix)) {
    window_command(app, *n, std::string_view(command).substr(kWindowCommandPrefix.size()),
                   responder, command);
    return TRUE;
  }
  Invocation invocation{app,      command,        std::move(args), std::move(responder),
                        n->label, n->window_label};
  const bool handled = core->command_handler && core->command_handler(invocation);
  if (!handled && !invocation.responder.answered()) {
    invocation.responder.reject(not_found_message(command));
  }
  return TRUE;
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

// Why a load of the main document failed, from the engine's error or the
// response's status; nothing when it is no failure of the network, TLS or
// server: a load the user or the page replaced with another, an address or
// a body the engine does not show (mailto:, a type it hands to downloads),
// a load that became a download.
std::optional<std::string> load_failure(const GError* error, guint status) {
  if (error != nullptr) {
    if (error->domain == WEBKIT_POLICY_ERROR) {
      // A port the engine never connects to is as unreachable as a closed one.
      if (error->code != WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT) {
        return std::nullopt;
      }
    } else if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
               g_error_matches(error, WEBKIT_NETWORK_ERROR,
                               WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL) ||
               g_error_matches(error, WEBKIT_NETWORK_ERROR,
                               WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST)) {
      return std::nullopt;
    }
    return std::string(error->message);
  }
  if (status >= 500) {
    return "the server answered with status " + std::to_string(status);
  }
  return std::nullopt;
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
  std::optional<std::string> reason = load_failure(error, 0);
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
          load_failure(nullptr, webkit_uri_response_get_status_code(response))) {
    report_load_failure(n, n.committed_uri, std::move(*reason));
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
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

void on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<WebView::Native*>(data)->committed_uri.clear();
}

gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->type == GDK_BUTTON_PRESS) {
    record_button_press(widget, event);
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* n = static_cast<WebView::Native*>(data);
  n->closed = true;
  n->committed_uri.clear();
  if (auto core = n->core.lock()) {
    core->forget_webview(n->label, n->owner);
  }
}

WebView::Native* native_of(WebKitWebView* view) {
  return view ? static_cast<WebView::Native*>(g_object_get_data(G_OBJECT(view), kViewKey))
              : nullptr;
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

void dispatch_download(WebKitDownload* download) {
  WebView::Native* n = native_of(webkit_download_get_web_view(download));
  WebKitURIRequest* request = webkit_download_get_request(download);
  if (!n || !n->on_download || !request) {
    return;
  }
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

WebView::WebView(std::weak_ptr<AppCore> core, std::string label, std::string window_label)
    : core_(std::move(core)),
      label_(std::move(label)),
      window_label_(std::move(window_label)),
      native_(std::make_unique<Native>()) {}

WebView::~WebView() {
  const std::thread::id gui_thread = native_->gui_thread;
  release_on_gui(std::move(native_), gui_thread);
}

WebKitWebView* WebView::native() const {
  return native_->closed ? nullptr : native_->view.get();
}

Result<void> WebView::show() const {
  return with_native<void>(core_, native_.get(), [](Native& n) -> Result<void> {
    gtk_widget_show(GTK_WIDGET(n.view.get()));
    return {};
  });
}

Result<void> WebView::hide() const {
  return with_native<void>(core_, native_.get(), [](Native& n) -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(n.view.get()));
    return {};
  });
}

Result<void> WebView::focus() const {
  return with_native<void>(core_, native_.get(), [](Native& n) -> Result<void> {
    gtk_widget_grab_focus(GTK_WIDGET(n.view.get()));
    return {};
  });
}

Result<void> WebView::reload() const {
  return with_native<void>(core_, native_.get(), [](Native& n) -> Result<void> {
    webkit_web_view_reload(n.view.get());
    return {};
  });
}

Result<void> WebView::close() const {
  return with_native<void>(core_, native_.get(), [](Native& n) -> Result<void> {
    gtk_widget_destroy(GTK_WIDGET(n.view.get()));
    return {};
  });
}

Result<void> WebView::navigate(std::string url) const {
  return with_native<void>(core_, native_.get(), [url](Native& n) -> Result<void> {
    webkit_web_view_load_uri(n.view.get(), url.c_str());
    return {};
  });
}

Result<std::string> WebView::url() const {
  return with_native<std::string>(core_, native_.get(), [](Native& n) -> Result<std::string> {
    const char* uri = webkit_web_view_get_uri(n.view.get());
    return std::string(uri ? uri : "");
  });
}

Result<std::vector<Cookie>> WebView::cookies(std::string url) const {
  {
    auto core = core_.lock();
    if (!core) {
      return fail(std::string(kWebViewClosed));
    }
    if (core->on_gui_thread()) {
      return fail("cookies cannot be awaited on the GUI thread");
    }
  }
  using Reply = Result<std::vector<Cookie>>;
  auto promise = std::make_shared<std::promise<Reply>>();
  std::future<Reply> future = promise->get_future();
  Result<void> started = with_native<void>(core_, native_.get(), [promise, url](Native& n) {
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(
        webkit_web_view_get_website_data_manager(n.view.get()));
    auto* pending = new std::shared_ptr<std::promise<Reply>>(promise);
    webkit_cookie_manager_get_cookies(
        cookies, url.c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<Reply>>> promise(
              static_cast<std::shared_ptr<std::promise<Reply>>*>(data));
          GError* error = nullptr;
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                 result, &error);
          if (error != nullptr) {
            (*promise)->set_value(fail(take_message(error)));
            return;
          }
          std::vector<Cookie> cookies;
          for (GList* item = list; item != nullptr; item = item->next) {
            auto* cookie = static_cast<SoupCookie*>(item->data);
            cookies.push_back(Cookie{soup_cookie_get_name(cookie), soup_cookie_get_value(cookie),
                                     soup_cookie_get_domain(cookie), soup_cookie_get_path(cookie),
                                     soup_cookie_get_secure(cookie) != FALSE,
                                     soup_cookie_get_http_only(cookie) != FALSE});
          }
          g_list_free_full(
              list, [](gpointer cookie) { soup_cookie_free(static_cast<SoupCookie*>(cookie)); });
          (*promise)->set_value(std::move(cookies));
        },
        pending);
    return Result<void>();
  });
  if (!started) {
    return fail(started.error());
  }
  // The engine answers only while the loop runs: once it has ended, an
  // answer may never come.
  while (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) {
    const auto core = core_.lock();
    if ((!core || core->dispatcher->closed()) &&
        future.wait_for(std::chrono::seconds(0)) == std::future_status::timeout) {
      return fail(std::string(kLoopEnded));
    }
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail(std::string(kStepDropped));
  }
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

  n.bridge_key = random_key();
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
  const std::string detailed = "script-message-with-reply-received::" + std::string(kBridgeChannel);
  g_signal_connect(content, detailed.c_str(), G_CALLBACK(on_script_message), &n);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, kBridgeChannel.data(), nullptr)) {
    return fail("cannot register the command bridge");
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
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &n);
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
