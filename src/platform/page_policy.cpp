/*
 * Implements the page policy as small pure functions and two stateful gates. The functions map a
 * command, URI, engine error, HTTP status or termination reason to a yes/no answer or a reason
 * string. Restarts and PrintGate keep per-page timestamps from the caller's steady clock, so their
 * answers depend on the order of calls: allow then loaded, and request then closed.
 */
#include "platform/page_policy.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "platform/context.hpp"
#include "platform/gobject.hpp"

namespace varnel::platform::page_policy {

// Any command in the window namespace passes at once; for example, "plugin:window|close" never
// reaches the exact-match search of the list.
bool needs_screen(std::string_view command, const std::vector<std::string>& screen_commands) {
  return command.starts_with(kWindowCommandPrefix) ||
         std::find(screen_commands.begin(), screen_commands.end(), command) !=
             screen_commands.end();
}

std::string off_screen_message(std::string_view command) {
  return "Command " + std::string(command) + " is only for the page on screen";
}

bool is_app_document(std::string_view uri) {
  const std::string text(uri);
  GUriPtr parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!parsed) {
    return false;
  }
  const char* host = g_uri_get_host(parsed.get());
  // The host is checked for null before the comparison. The port must be unset (-1), so an
  // explicit port fails even when it is the default one.
  return std::string_view(g_uri_get_scheme(parsed.get())) == kAppScheme && host != nullptr &&
         host == kAppHost && g_uri_get_port(parsed.get()) == -1;
}

bool may_navigate(bool local_view, std::string_view uri) {
  if (local_view) {
    return is_app_document(uri);
  }
  const std::string text(uri);
  // Lower-cased, and found even where the rest does not parse.
  const char* peeked = g_uri_peek_scheme(text.c_str());
  // A text with no recognizable scheme peeks to null and becomes empty. Empty is neither the app
  // scheme nor "file", so a non-local view may go there.
  const std::string_view scheme = peeked ? peeked : "";
  return scheme != kAppScheme && scheme != "file";
}

std::optional<std::string> load_failure(const GError* error, unsigned status) {
  if (error != nullptr) {
    // Of the policy errors, only the restricted port counts as a failure; every other one is no
    // failure.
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
  // Without an error, only statuses of 500 and up fail; a 404, for example, is returned as no
  // failure.
  if (status >= 500) {
    return "the server answered with status " + std::to_string(status);
  }
  return std::nullopt;
}

std::string no_answer_reason() {
  return "no answer within " + std::to_string(kAnswerLimit.count()) + " seconds";
}

bool answer_limit_applies(bool document_shown) {
  return !document_shown;
}

bool refuses_sign_in(unsigned status) {
  return status == 401 || status == 407;
}

std::string sign_in_cancelled_reason() {
  return "the sign-in was cancelled";
}

std::string process_gone_reason(WebKitWebProcessTerminationReason reason) {
  // A crash, and any value not listed, fall through to the crash text.
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "its engine process used too much memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "its engine process was ended";
    case WEBKIT_WEB_PROCESS_CRASHED:
      break;
  }
  return "its engine process crashed";
}

bool Restarts::allow(Clock::time_point now) {
  // A restart is refused while the previous one is unsettled: its load never finished, or the
  // process ended within 10 s of that restart. For example, with a restart at t=0 and its load
  // finished at t=3, a process end at t=7 is refused and one at t=12 is allowed. The very first
  // end is always allowed.
  if (restarted_at_ && (!loaded_ || now - *restarted_at_ < kAnswerLimit)) {
    return false;
  }
  restarted_at_ = now;
  loaded_ = false;
  return true;
}

void Restarts::loaded() {
  loaded_ = true;
}

std::optional<std::string_view> PrintGate::request(bool on_screen, Clock::time_point now) {
  if (!on_screen) {
    return "the page is not on screen";
  }
  if (open_) {
    return "a print dialog is open";
  }
  // With the 2 s cool-down, a request 1.5 s after closed() is refused and one exactly 2 s after
  // passes.
  if (closed_at_ && now - *closed_at_ < kCoolDown) {
    return "a print dialog was closed just now";
  }
  open_ = true;
  return std::nullopt;
}

void PrintGate::closed(Clock::time_point now) {
  open_ = false;
  closed_at_ = now;
}

bool PrintGate::report(Clock::time_point now) {
  // This is kept apart from request(), with its own timestamp. It only thins the caller's log
  // lines and never affects whether a dialog opens.
  if (reported_at_ && now - *reported_at_ < kCoolDown) {
    return false;
  }
  reported_at_ = now;
  return true;
}

}  // namespace varnel::platform::page_policy
