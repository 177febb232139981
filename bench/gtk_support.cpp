/*
 * Drives the GTK main loop for in-process benchmarks and reads what their WebKit views show and
 * send. pump_until is the core: run_js and pump_for spin the default main context through it until
 * a condition holds, so WebKit's async answers and the signal callbacks below fire only while some
 * pump is running. ArrivalStamps and CardWatch append steady-clock times as script messages reach
 * this process, and take() hands them over for gap_stats or for filling PreviewRun values that
 * preview_stats reduces to medians. curl_get times one plain HTTP GET.
 */
#include "gtk_support.hpp"

#include <curl/curl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace bench {
namespace {

// These deleters let unique_ptr free GLib results on every return path of the async callback in
// run_js.
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};

// A web view is collected and not descended into; containers are walked through
// gtk_container_forall, which includes internal children; other widgets are skipped.
void collect_views(GtkWidget* widget, std::vector<WebKitWebView*>& views) {
  if (WEBKIT_IS_WEB_VIEW(widget)) {
    views.push_back(WEBKIT_WEB_VIEW(widget));
    return;
  }
  if (GTK_IS_CONTAINER(widget)) {
    // The vector goes through a gpointer because the lambda below has no captures, as a plain C
    // callback must.
    struct Walk {
      std::vector<WebKitWebView*>* views;
    } walk{&views};
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          collect_views(child, *static_cast<Walk*>(data)->views);
        },
        &walk);
  }
}

}  // namespace

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  // A periodic wake-up, so the condition is looked at even when nothing happens.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Checking before the loop means a condition that already holds returns without dispatching
  // anything.
  bool held = done();
  while (!held && Clock::now() < end) {
    // Blocks until some source dispatches; the 20 ms tick caps that, so the deadline can overshoot
    // by about one tick.
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  // Removed on both exits; left in place it would keep waking the default context.
  g_source_remove(tick);
  return held;
}

void pump_for(std::chrono::milliseconds span) {
  const Clock::time_point end = Clock::now() + span;
  // The extra second keeps the clock condition, not the deadline, the thing that ends the pump: a
  // 500 ms span gets a 1500 ms deadline.
  pump_until([&] { return Clock::now() >= end; }, span + std::chrono::seconds(1));
}

nlohmann::json run_js(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    std::optional<nlohmann::json> value;
  } outcome;
  const std::string wrapped =
      "try { return JSON.stringify(await (async () => {" + body +
      "})()) ?? 'null'; } catch (e) { return JSON.stringify({js_error: String(e)}); }";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* raw = nullptr;
        std::unique_ptr<JSCValue, GObjectUnref> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                  &raw));
        std::unique_ptr<GError, GErrorFree> error(raw);
        if (error) {
          // Errors raised by WebKit, not thrown in the script, take the same js_error shape.
          out->value = nlohmann::json{{"js_error", error->message}};
          return;
        }
        std::unique_ptr<char, GFree> text(jsc_value_to_string(value.get()));
        // With exceptions off, malformed text gives a discarded value instead of throwing inside a
        // C callback.
        out->value = nlohmann::json::parse(text.get(), nullptr, false);
      },
      &outcome);
  // Blocks the caller until the callback fills outcome, which lives in this frame.
  pump_until([&] { return outcome.value.has_value(); }, std::chrono::minutes(5));
  // Used when five minutes pass with no answer.
  return outcome.value.value_or(nlohmann::json{{"js_error", "no answer"}});
}

std::vector<WebKitWebView*> web_views_in(GtkWidget* root) {
  std::vector<WebKitWebView*> views;
  collect_views(root, views);
  return views;
}

bool all_loaded(GtkWidget* root) {
  const std::vector<WebKitWebView*> views = web_views_in(root);
  return std::all_of(views.begin(), views.end(), [](WebKitWebView* view) {
    // A view with no URI yet counts as unfinished even when not loading; a root with no views
    // gives true.
    return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
  });
}

nlohmann::json views_json(GtkWidget* root) {
  nlohmann::json views = nlohmann::json::array();
  for (WebKitWebView* view : web_views_in(root)) {
    const char* uri = webkit_web_view_get_uri(view);
    const char* title = webkit_web_view_get_title(view);
    // A missing URI or title is recorded as an empty string.
    views.push_back({{"url", uri ? uri : ""},
                     {"title", title ? title : ""},
                     {"visible", gtk_widget_get_visible(GTK_WIDGET(view)) != FALSE}});
  }
  return views;
}

ArrivalStamps::ArrivalStamps(const std::string& handler_name) {
  // Taking a class reference initialises the type, where its signals are created, so the lookup
  // below succeeds even before any content manager exists.
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER));
  signal_ = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
  // The hook runs for every emission with this detail, on any content manager, before connected
  // handlers; returning TRUE keeps it installed.
  hook_ = g_signal_add_emission_hook(
      signal_, g_quark_from_string(handler_name.c_str()),
      [](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
        static_cast<ArrivalStamps*>(data)->stamps_.push_back(Clock::now());
        return TRUE;
      },
      this, nullptr);
}

// Removing the hook first keeps later emissions from writing into a destroyed object.
ArrivalStamps::~ArrivalStamps() {
  g_signal_remove_emission_hook(signal_, hook_);
}

// Each stamp is handed out once; the vector is left empty for the next round.
std::vector<Clock::time_point> ArrivalStamps::take() {
  return std::exchange(stamps_, {});
}

CardWatch::CardWatch(WebKitWebView* start) : start_(start) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(start);
  // Only the "benchmark" detail is connected; registering the handler below is what makes
  // window.webkit.messageHandlers.benchmark exist in the page.
  handler_ = g_signal_connect(content, "script-message-received::benchmark",
                              G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer data) {
                                // The unary plus turns the capture-less lambda into the function
                                // pointer G_CALLBACK needs.
                                static_cast<CardWatch*>(data)->stamps_.push_back(Clock::now());
                              }),
                              this);
  webkit_user_content_manager_register_script_message_handler(content, "benchmark");
  // If the page has no element with id preview, observe throws, run_js gives js_error and
  // watching_ stays false. One showing of the card can post several times, once per qualifying
  // mutation.
  watching_ = run_js(start, R"js(
    const card = document.getElementById('preview');
    new MutationObserver(() => {
      if (!card.hidden && !card.classList.contains('stale') && card.childElementCount > 0) {
        window.webkit.messageHandlers.benchmark.postMessage(1);
      }
    }).observe(card, { attributes: true, childList: true });
    return true;)js") == true;
}

CardWatch::~CardWatch() {
  // Only the C++ side is unhooked; the page's observer and the registered handler remain.
  g_signal_handler_disconnect(webkit_web_view_get_user_content_manager(start_), handler_);
}

void CardWatch::retype(const std::string& text) {
  // The text is spliced in as a JSON string, which is also a valid JavaScript literal, so quotes
  // in it are escaped: a'b becomes "a'b".
  run_js(start_, R"js(
    const field = document.getElementById('address');
    field.value = '';
    field.dispatchEvent(new Event('input'));
    field.value = )js" +
                     nlohmann::json(text).dump() +
                     R"js(;
    field.dispatchEvent(new Event('input'));
    return true;)js");
}

// Taken by value so sorting leaves the caller's vector alone. Empty gives 0; {3,1,2} gives 2;
// {4,1,3,2} gives (2+3)/2 = 2.5.
double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

namespace {

size_t keep_body(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  // Returning the full byte count tells libcurl everything was kept; any other value aborts the
  // transfer.
  return size * count;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

Get curl_get(const std::string& url) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  Get get;
  // If no handle can be made, ok stays false and the time points stay default.
  if (!curl) {
    return get;
  }
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals, which a threaded process cannot share safely with it.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &get.body);
  // The span covers the whole transfer, connection setup included.
  get.begin = Clock::now();
  const CURLcode code = curl_easy_perform(curl.get());
  get.end = Clock::now();
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // A 404, or a 200 with an empty body, both count as failure.
  get.ok = code == CURLE_OK && status == 200 && !get.body.empty();
  return get;
}

nlohmann::json preview_stats(const std::vector<PreviewRun>& runs) {
  std::vector<double> card, native, to_get, get, after_get, page, lone;
  for (const PreviewRun& run : runs) {
    // Each phase gets its own median, so the medians need not add up to card_ms.
    card.push_back(ms_between(run.call, run.card));
    native.push_back(ms_between(run.call, run.reply));
    to_get.push_back(ms_between(run.call, run.get_begin));
    get.push_back(ms_between(run.get_begin, run.get_end));
    after_get.push_back(ms_between(run.get_end, run.reply));
    page.push_back(ms_between(run.reply, run.card));
    lone.push_back(run.lone_get_ms);
  }
  return {{"runs", runs.size()},         {"card_ms", median(card)},
          {"native_ms", median(native)}, {"to_get_ms", median(to_get)},
          {"get_ms", median(get)},       {"after_get_ms", median(after_get)},
          {"page_ms", median(page)},     {"curl_ms", median(lone)}};
}

nlohmann::json gap_stats(const std::vector<Clock::time_point>& stamps) {
  std::vector<double> gaps;
  // n stamps give n−1 gaps, in microseconds.
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    gaps.push_back(std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count());
  }
  if (gaps.empty()) {
    return {{"error", "fewer than two messages arrived"}};
  }
  std::vector<double> sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  // Nearest-rank index ceil(0.99·n)−1: for 200 gaps, (19800+99)/100−1 = 197, the 198th smallest;
  // for 10 gaps it is 9, the largest.
  const std::size_t p99 = std::min(sorted.size() - 1, (sorted.size() * 99 + 99) / 100 - 1);
  return {{"count", gaps.size()}, {"median_us", median(gaps)}, {"p99_us", sorted[p99]}};
}

}  // namespace bench
