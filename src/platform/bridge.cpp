/*
 * Carries page calls from the web engine to the application and back. connect_bridge hooks
 * on_script_message to a view's content manager; each message is read into a command and
 * arguments, then checked against the view's bridge key, the committed page's origin, the
 * permission callback and the screen rule. It then runs as a window operation or goes to the
 * command handler as an Invocation. The answer travels through a Responder whose Channel holds the
 * engine's reply object; answers from other threads are posted to the GUI thread, and a Responder
 * dropped unanswered rejects with the unanswered text.
 */
#include "platform/bridge.hpp"

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/app_core.hpp"
#include "platform/gobject.hpp"
#include "platform/gui_release.hpp"
#include "platform/page_api.hpp"
#include "platform/page_policy.hpp"
#include "platform/stop.hpp"

namespace varnel::platform {

namespace {

struct ScriptReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const {
    webkit_script_message_reply_unref(reply);
  }
};
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ScriptReplyUnref>;

}  // namespace

// getrandom may return fewer bytes than asked, so it loops until all 16 are filled, retries on
// EINTR and stops the program on any other error; each byte becomes two lowercase hex digits, high
// nibble first (0xA3 gives "a3"), 32 characters in all.
std::string make_bridge_key() {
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

// Responder

// The engine's reply object for one call, released on the GUI thread.
struct Responder::Channel {
  std::weak_ptr<AppCore> core;
  std::thread::id gui_thread;
  std::string command;
  ScriptReplyPtr reply;
  GPtr<JSCContext> js;

  // Sends at most once: the reply is reset afterwards, so a later send finds it empty and returns.
  void send(const std::string& text) {
    if (!reply) {
      return;
    }
    GPtr<JSCValue> value = adopt(jsc_value_new_string(js.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply.get(), value.get());
    reply.reset();
  }

  // When the last owner lets go off the GUI thread while engine objects are still held, they move
  // into a fresh Channel handed to release_on_gui with the GUI thread's id.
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

// A call still pending here is rejected with the unanswered text before the other channel is
// taken, so no call is lost without an answer.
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

// The first character marks the outcome: resolve("null") sends "rnull" and reject("x") sends "ex".
// Moving channel_ out first makes answered() true, so any later answer returns at the top; the
// channel becomes shared because the posted std::function must be copyable.
void Responder::answer(bool ok, std::string text) {
  if (!channel_) {
    return;
  }
  // Built piece by piece: GCC 12 at -O3 takes "r" + text for an overlapping copy.
  std::string reply(1, ok ? 'r' : 'e');
  reply += text;
  std::shared_ptr<Channel> channel(std::move(channel_));
  if (std::this_thread::get_id() == channel->gui_thread) {
    channel->send(reply);
    return;
  }
  // With the app gone, nothing is posted; the channel dies here and its destructor returns the
  // engine objects to the GUI thread.
  if (auto core = channel->core.lock()) {
    // Refused once the loop has ended: the page is gone by then.
    (void)core->dispatcher->post([channel, reply] { channel->send(reply); });
  }
}

namespace {

// The view's committed document as a caller: local for the local view on the
// app origin, remote for http and https, else nothing (no call is allowed).
std::optional<PageOrigin> committed_page(const AppCore& core, const WebView::Native& n) {
  // An address that does not parse yields no caller, so the call is refused.
  GUriPtr parsed(g_uri_parse(n.committed_uri.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!parsed) {
    return std::nullopt;
  }
  const std::string_view scheme = g_uri_get_scheme(parsed.get());
  // An app-scheme page is a local caller only in the configured local view and only for an app
  // document; in any other view it gets nothing.
  if (scheme == kAppScheme) {
    if (!core.context.local_webview.empty() && n.label == core.context.local_webview &&
        page_policy::is_app_document(n.committed_uri)) {
      return PageOrigin{true, n.committed_uri};
    }
    return std::nullopt;
  }
  if (scheme == "http" || scheme == "https") {
    return PageOrigin{false, n.committed_uri};
  }
  return std::nullopt;
}

// `operation` is the command with the window prefix removed; an unknown operation is rejected with
// the full command's not-found text.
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
  // For close, `done` keeps its default, so the call resolves with null before the posted close
  // runs.
  if (done) {
    responder.resolve("null");
  } else {
    responder.reject(done.error());
  }
}

// FALSE when the app or view is gone leaves the message unanswered here; every other path returns
// TRUE, and the responder answers.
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
  // Readable means an object with a string cmd and args absent, null or an object;
  // {"cmd":"x","args":[1]} is unreadable. from_page_api holds only when key equals this view's
  // bridge key.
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
  // Set before the Responder exists, so its unanswered rejection names the command.
  channel->command = command;
  Responder responder(std::move(channel));
  if (!readable) {
    responder.reject("the command call cannot be read");
    return TRUE;
  }

  // The permission set itself is the program's (config/permissions.cpp); the
  // screen rule is decided in page_policy.
  const std::optional<PageOrigin> origin = committed_page(*core, *n);
  // A wrong key, no caller origin, no permission callback, or a refusal all give the same
  // not-allowed text.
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
  // Window commands skip the command handler entirely.
  if (command.starts_with(page_policy::kWindowCommandPrefix)) {
    window_command(app, *n,
                   std::string_view(command).substr(page_policy::kWindowCommandPrefix.size()),
                   responder, command);
    return TRUE;
  }
  Invocation invocation{app,      command,        std::move(args), std::move(responder),
                        n->label, n->window_label};
  // A handler that returns false without answering gets the not-found rejection; one that answered
  // keeps its answer.
  const bool handled = core->command_handler && core->command_handler(invocation);
  if (!handled && !invocation.responder.answered()) {
    invocation.responder.reject(not_found_message(command));
  }
  return TRUE;
}

}  // namespace

// The signal detail limits delivery to kBridgeChannel, and &n is the callback data, so the Native
// has to outlive the connection.
Result<void> connect_bridge(WebView::Native& n) {
  WebKitUserContentManager* content = n.content.get();
  const std::string detailed = "script-message-with-reply-received::" + std::string(kBridgeChannel);
  g_signal_connect(content, detailed.c_str(), G_CALLBACK(on_script_message), &n);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, kBridgeChannel.data(), nullptr)) {
    return fail("cannot register the command bridge");
  }
  return {};
}

}  // namespace varnel::platform
