#pragma once

// Loop and page helpers shared by the in-process benchmark drivers.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace bench {

using Clock = std::chrono::steady_clock;

// Runs the default main context until `done` holds or the deadline passes.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Runs the loop for a while, for pages to settle.
void pump_for(std::chrono::milliseconds span);

// Runs the body of an async JavaScript function in the view's main frame; its
// value comes back through JSON. A thrown error gives {"js_error": message}.
nlohmann::json run_js(WebKitWebView* view, const std::string& body);

// Every web view under a widget, and whether they have all finished loading.
std::vector<WebKitWebView*> web_views_in(GtkWidget* root);
bool all_loaded(GtkWidget* root);
// Each view's URL, title and visibility, to check what a figure measured.
nlohmann::json views_json(GtkWidget* root);

// Stamps every emission of a user content manager's
// "script-message-with-reply-received" signal with the given detail (the
// handler's name), as it arrives in this process, before any handler runs.
class ArrivalStamps {
 public:
  explicit ArrivalStamps(const std::string& handler_name);
  ~ArrivalStamps();
  ArrivalStamps(const ArrivalStamps&) = delete;
  ArrivalStamps& operator=(const ArrivalStamps&) = delete;

  std::vector<Clock::time_point> take();

 private:
  unsigned signal_ = 0;
  unsigned long hook_ = 0;
  std::vector<Clock::time_point> stamps_;
};

// Stamps, on arrival in this process, each time the start page's preview card
// is shown with content (a MutationObserver in the page posts to a handler of
// our own on the view's content manager).
class CardWatch {
 public:
  explicit CardWatch(WebKitWebView* start);
  ~CardWatch();
  CardWatch(const CardWatch&) = delete;
  CardWatch& operator=(const CardWatch&) = delete;
  bool watching() const { return watching_; }
  std::vector<Clock::time_point> take() { return std::exchange(stamps_, {}); }
  bool seen() const { return !stamps_.empty(); }

  // Empties the address field, then types `text` into it, each with its input event.
  void retype(const std::string& text);

 private:
  WebKitWebView* start_;
  unsigned long handler_ = 0;
  bool watching_ = false;
  std::vector<Clock::time_point> stamps_;
};

// Median and 99th percentile, in microseconds, of the gaps between successive stamps.
nlohmann::json gap_stats(const std::vector<Clock::time_point>& stamps);

// Both programs' preview runs: previews before the measured ones, and the
// quiet time between two previews.
constexpr int kPreviewWarmUp = 3;
constexpr std::chrono::milliseconds kPreviewPause{800};

// One GET with a fresh libcurl easy handle; ok only for a 200 with a body.
struct Get {
  bool ok = false;
  std::string body;
  Clock::time_point begin;
  Clock::time_point end;
};
Get curl_get(const std::string& url);

// The stamps of one preview: the call's arrival, the GET inside the answer,
// the reply leaving for the page, the card shown; and a lone GET of the same
// path made in the pause after it.
struct PreviewRun {
  Clock::time_point call;
  Clock::time_point get_begin;
  Clock::time_point get_end;
  Clock::time_point reply;
  Clock::time_point card;
  double lone_get_ms = 0;
};
// Medians in milliseconds: card_ms (call to card), native_ms (call to reply),
// to_get_ms, get_ms, after_get_ms, page_ms (reply to card), curl_ms (lone GET).
nlohmann::json preview_stats(const std::vector<PreviewRun>& runs);
// Median of values.
double median(std::vector<double> values);

}  // namespace bench
