#pragma once

// What a page may do beyond its own document: which calls need the page to be
// on screen, where its frames may go, when it may open a print dialog, which
// failed loads take it away, how long a load may go unanswered and when a
// page whose engine process ended loads again. Pure
// decisions; the web view's signal handlers (webview_build.cpp) and the
// bridge (bridge.cpp) ask them. Decided elsewhere:
// - which page may call which command: the program's permission set
//   (config/permissions.cpp), asked by the bridge with the committed document;
// - the app scheme serves the local view only: web_context.cpp;
// - what counts as on screen: on_screen (webview.cpp);
// - a download from a page not on screen is cancelled: dispatch_download;
// - how many links a page may open: the desktop's src/desktop/link_limit.cpp;
// - the home key, Alt+Home, which no page sees, and window moves only from a
//   press still held: window.cpp.

#include <glib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::platform::page_policy {

// The bridge's own commands: the window operations.
inline constexpr std::string_view kWindowCommandPrefix = "plugin:window|";

// Window operations, and the program's commands listed in `screen_commands`,
// act on what the user sees: only the page on screen may call them.
bool needs_screen(std::string_view command, const std::vector<std::string>& screen_commands);

// The refusal of such a call from a page that is not on screen.
std::string off_screen_message(std::string_view command);

// A document of the app itself: the app scheme on the app's host, no port.
bool is_app_document(std::string_view uri);

// Whether a view may go to `uri`, in any of its frames (the engine does not
// say which frame). The local view, which holds no frames, stays on the app's
// own documents; other views never reach the app scheme or local files. So a
// file dropped on a page, which the engine would open in its place, does not
// replace it.
bool may_navigate(bool local_view, std::string_view uri);

// Why a load of the main document failed, from the engine's error or the
// response's status; nothing when it is no failure of the network, TLS or
// server: a load the user or the page replaced with another, an address or
// a body the engine does not show (mailto:, a type it hands to downloads),
// a load that became a download.
std::optional<std::string> load_failure(const GError* error, unsigned status);

// A main document not committed this long after its load started fails like
// one that never came: the limit of the program's own requests. Until then
// the page has no document, so no script of its own to take the user away.
// The engine commits once 512 bytes of the body or its end are in (it
// sniffs the type first), so an answer trickled a byte at a time, head or
// body, stays uncommitted too.
inline constexpr std::chrono::seconds kAnswerLimit{10};

// Whether a load starting now runs under that limit: only while the page
// shows no document of its own (its first load, or one after a failed load or
// an ended engine process), so the user is never left with a blank page. A
// load that replaces a document still shown keeps it on screen, with the
// reload and home keys at hand, and is left to the engine.
bool answer_limit_applies(bool document_shown);

// The reason of such a failure.
std::string no_answer_reason();

// Whether a main document's status is the server's refusal of a sign-in:
// after the user cancelled one, the load fails with the reason below.
bool refuses_sign_in(unsigned status);
std::string sign_in_cancelled_reason();

// Why a page's engine process ended.
std::string process_gone_reason(WebKitWebProcessTerminationReason reason);

// Restarts of a page whose engine process ended, as a crashed tab is loaded
// again. A page whose process ends again before the load of its restart
// finished, or within the answer limit of that restart, takes its process
// down at every load: it fails instead of looping.
class Restarts {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether the page may load again after its process ended at `now`; a
  // restart granted counts from `now`.
  bool allow(Clock::time_point now);
  // The page's load finished.
  void loaded();

 private:
  std::optional<Clock::time_point> restarted_at_;
  bool loaded_ = false;
};

// Print dialogs of one page: one at a time, only while the page is on screen,
// and none in the cool-down after a dialog closed, so a page cannot trap the
// user in dialogs.
class PrintGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kCoolDown = std::chrono::seconds(2);

  // Why a request is refused; none when the dialog may open, which then
  // counts as open until closed().
  std::optional<std::string_view> request(bool on_screen, Clock::time_point now);
  void closed(Clock::time_point now);

  // Whether a refusal at `now` gets its line on standard error: at most one
  // per cool-down, so a loop of requests does not flood it.
  bool report(Clock::time_point now);

 private:
  bool open_ = false;
  std::optional<Clock::time_point> closed_at_;
  std::optional<Clock::time_point> reported_at_;
};

}  // namespace varnel::platform::page_policy
