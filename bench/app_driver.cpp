// The program's own app, built as run builds it and driven in-process, for the
// figures that need to look inside: memory with server pages, the command
// round trip, the preview overhead and the start page shown again and again. The program's code is
// not touched: arrivals are stamped by an emission hook, the card by a bench-only script message
// handler on the start view's content manager, replies and HTTP exchanges by wrappers of the
// library calls.
//
//   bench_app_driver memory SETTLE_MS URL...
//   bench_app_driver roundtrip N
//   bench_app_driver preview RUNS ORIGIN
//   bench_app_driver startpage SHOWINGS URL

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/menu.hpp"
#include "desktop/run.hpp"
#include "gtk_support.hpp"
#include "net/http.hpp"
#include "platform/app.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"
#include "proc_tree.hpp"

namespace {

// When each reply left for the page and each HTTP exchange began and ended,
// stamped by the wrappers below.
struct Stamps {
  using Point = std::chrono::steady_clock::time_point;
  std::mutex mutex;
  std::vector<Point> replies;
  std::vector<std::pair<Point, Point>> exchanges;
};
Stamps& stamps() {
  static Stamps all;
  return all;
}

}  // namespace

// These stand in front of the libraries' own functions (this executable's
// symbols are found first), stamp, and hand on: the program stays as it is.
extern "C" void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply,
                                                         JSCValue* value) {
  using Real = void (*)(WebKitScriptMessageReply*, JSCValue*);
  static const auto real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value"));
  {
    std::lock_guard lock(stamps().mutex);
    stamps().replies.push_back(std::chrono::steady_clock::now());
  }
  real(reply, value);
}

extern "C" CURLcode curl_easy_perform(CURL* curl) {
  using Real = CURLcode (*)(CURL*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "curl_easy_perform"));
  const auto begin = std::chrono::steady_clock::now();
  const CURLcode code = real(curl);
  const auto end = std::chrono::steady_clock::now();
  std::lock_guard lock(stamps().mutex);
  stamps().exchanges.emplace_back(begin, end);
  return code;
}

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using nlohmann::json;

constexpr const char* kStartUrl = "varnel://app/index.html";
// Time for a loaded server page to paint while it is on screen.
constexpr auto kPagePaint = 500ms;
// How long the start page stays on screen at each showing once it has routed.
constexpr auto kStartPageOnScreen = 200ms;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The app as the fixture of the GUI tests runs it, stopped on leaving.
class RunningApp {
 public:
  RunningApp() {
    varnel::Result<varnel::platform::App> built =
        varnel::desktop::builder().build(varnel::desktop::run_inner());
    if (!built) {
      std::cerr << "driver: " << built.error() << "\n";
      std::exit(1);
    }
    app_ = *built;
    app_->start(varnel::desktop::on_run_event);
    const bool loaded = bench::pump_until([&] {
      WebKitWebView* view = start();
      return view != nullptr && !webkit_web_view_is_loading(view) &&
             webkit_web_view_get_uri(view) == std::string(kStartUrl);
    });
    if (!loaded) {
      std::cerr << "driver: the start page did not load\n";
      std::exit(1);
    }
  }
  ~RunningApp() {
    app_->exit();
    app_->finish();
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  WebKitWebView* start() const {
    auto found = app_->webview("start");
    return found ? found->native() : nullptr;
  }
  GtkWidget* window() const { return GTK_WIDGET(app_->window("main")->native()); }
  const varnel::platform::App& app() const { return *app_; }

 private:
  std::optional<varnel::platform::App> app_;
};

int run_memory(int settle_ms, const std::vector<std::string>& urls) {
  RunningApp app;
  const auto settle = std::chrono::milliseconds(settle_ms);
  bench::pump_for(settle);
  const std::string alone = bench::memory_json(bench::process_tree_memory(getpid()));
  for (const std::string& url : urls) {
    const json reply = bench::run_js(
        app.start(), "return await window.__VARNEL_SHELL__.invoke('add_server', {address: " +
                         json(url).dump() + "});");
    if (!reply.is_null()) {
      std::cerr << "driver: add_server " << url << ": " << reply.dump() << "\n";
      return 1;
    }
    // Loaded and painted before the next one hides it.
    if (!bench::pump_until([&] { return bench::all_loaded(app.window()); })) {
      std::cerr << "driver: " << url << " did not load\n";
      return 1;
    }
    bench::pump_for(kPagePaint);
  }
  bench::pump_for(settle);
  const std::string all = bench::memory_json(bench::process_tree_memory(getpid()));
  std::cout << "{\"start\":" << alone << ",\"pages\":" << all
            << ",\"views\":" << bench::views_json(app.window()) << "}" << std::endl;
  return 0;
}

int run_roundtrip(int count) {
  RunningApp app;
  bench::pump_for(500ms);
  auto script = [](int n) {
    return "const invoke = window.__VARNEL_SHELL__.invoke;"
           "for (let i = 0; i < " +
           std::to_string(n) + "; ++i) { await invoke('server_count'); } return " +
           std::to_string(n) + ";";
  };
  bench::ArrivalStamps stamps("varnel");
  bench::run_js(app.start(), script(500));  // warm-up
  stamps.take();
  // N + 1 calls: N gaps between arrivals, each one round trip.
  const json done = bench::run_js(app.start(), script(count + 1));
  if (done != count + 1) {
    std::cerr << "driver: the chain failed: " << done.dump() << "\n";
    return 1;
  }
  std::cout << bench::gap_stats(stamps.take()).dump() << std::endl;
  return 0;
}

double net_get_ms(const std::string& url) {
  const Clock::time_point begin = Clock::now();
  const varnel::net::GetResult result = varnel::net::get({url, {200, 200}, std::nullopt});
  const Clock::time_point end = Clock::now();
  return std::holds_alternative<varnel::net::Response>(result) ? ms_between(begin, end) : -1;
}

int run_preview(int runs, const std::string& origin) {
  RunningApp app;
  bench::pump_for(500ms);
  WebKitWebView* start = app.start();
  bench::CardWatch cards(start);
  if (!cards.watching()) {
    std::cerr << "driver: cannot watch the card\n";
    return 1;
  }
  const std::string instance_url = origin + "/api/v1/instance";
  bench::ArrivalStamps calls("varnel");
  std::vector<bench::PreviewRun> measured;
  std::vector<double> net;
  for (int run = 0; run < bench::kPreviewWarmUp + runs; ++run) {
    cards.take();
    calls.take();
    {
      std::lock_guard lock(stamps().mutex);
      stamps().replies.clear();
      stamps().exchanges.clear();
    }
    cards.retype(origin);
    if (!bench::pump_until([&] { return cards.seen(); }, 10s)) {
      std::cerr << "driver: no card was shown\n";
      return 1;
    }
    const std::vector<Clock::time_point> sent = calls.take();
    if (sent.size() != 1) {
      std::cerr << "driver: expected one call, saw " << sent.size() << "\n";
      return 1;
    }
    std::vector<Clock::time_point> replies;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> exchanges;
    {
      std::lock_guard lock(stamps().mutex);
      replies = stamps().replies;
      exchanges = stamps().exchanges;
    }
    if (replies.size() != 1 || exchanges.size() != 1) {
      std::cerr << "driver: expected one reply and one exchange, saw " << replies.size() << " and "
                << exchanges.size() << "\n";
      return 1;
    }
    // The pause between previews, as in the bare engine's run: a lone GET of
    // the same path halfway, then the program's own GET at the end.
    bench::pump_for(bench::kPreviewPause / 2);
    const bench::Get lone = bench::curl_get(instance_url);
    bench::pump_for(bench::kPreviewPause / 2);
    const double net_ms = net_get_ms(instance_url);
    if (!lone.ok || net_ms < 0) {
      std::cerr << "driver: a lone GET of " << instance_url << " failed\n";
      return 1;
    }
    if (run >= bench::kPreviewWarmUp) {
      measured.push_back({sent.front(), exchanges.front().first, exchanges.front().second,
                          replies.front(), cards.take().front(), ms_between(lone.begin, lone.end)});
      net.push_back(net_ms);
    }
  }
  json stats = bench::preview_stats(measured);
  stats["net_get_ms"] = bench::median(net);
  std::cout << stats.dump() << std::endl;
  return 0;
}

// The web processes among the driver's descendants.
std::vector<bench::ProcessMemory> web_processes() {
  std::vector<bench::ProcessMemory> found;
  for (const bench::ProcessMemory& process : bench::process_tree_memory(getpid())) {
    if (process.name.starts_with("WebKitWebProc")) {
      found.push_back(process);
    }
  }
  return found;
}

std::optional<bench::ProcessMemory> memory_of(pid_t pid) {
  for (const bench::ProcessMemory& process : web_processes()) {
    if (process.pid == pid) {
      return process;
    }
  }
  return std::nullopt;
}

// With one server page on screen, the switcher's "Add Server…" and "Manage
// Servers…" in turn, each followed by the server again: how much the start
// page's web process grows per showing.
int run_start_page(int showings, const std::string& url) {
  RunningApp app;
  bench::pump_for(500ms);
  // Before any server page, the start page's is the only web process.
  const std::vector<bench::ProcessMemory> alone = web_processes();
  if (alone.size() != 1) {
    std::cerr << "driver: expected one web process, saw " << alone.size() << "\n";
    return 1;
  }
  const pid_t start_process = alone.front().pid;
  const json added = bench::run_js(
      app.start(), "return await window.__VARNEL_SHELL__.invoke('add_server', {address: " +
                       json(url).dump() + "});");
  if (!added.is_null()) {
    std::cerr << "driver: add_server " << url << ": " << added.dump() << "\n";
    return 1;
  }
  if (!bench::pump_until([&] { return bench::all_loaded(app.window()); })) {
    std::cerr << "driver: " << url << " did not load\n";
    return 1;
  }
  const json origin = bench::run_js(
      app.start(),
      "return (await window.__VARNEL_SHELL__.invoke('list_servers')).servers[0].origin;");
  if (!origin.is_string()) {
    std::cerr << "driver: no server listed: " << origin.dump() << "\n";
    return 1;
  }
  bench::pump_for(kPagePaint);

  // One showing: both views hidden by hand first, so that only the routing
  // of this showing can show one; then the page settles and the server
  // comes back on screen.
  int shown = 0;
  const auto show = [&]() -> bool {
    // Add first: from the page's first address, every showing changes it.
    const bool add = shown++ % 2 == 0;
    bench::run_js(app.start(),
                  "document.getElementById('connect-view').hidden = true;"
                  "document.getElementById('servers-view').hidden = true;");
    varnel::desktop::on_menu_event(app.app(), {add ? "add-server" : "manage-servers"});
    const std::string routed = add ? "!document.getElementById('connect-view').hidden"
                                   : "!document.getElementById('servers-view').hidden && "
                                     "document.querySelectorAll('.row').length === 1 && "
                                     "document.querySelectorAll('.who-placeholder').length === 0";
    // Scripts run only once the page is at its new address and done loading:
    // one begun in a document that a load replaces would never answer.
    const std::string url = std::string(kStartUrl) + (add ? "#add" : "");
    const bool settled = bench::pump_until([&] {
                           return webkit_web_view_get_uri(app.start()) == url &&
                                  !webkit_web_view_is_loading(app.start());
                         }) &&
                         bench::pump_until([&] {
                           return bench::run_js(app.start(),
                                                "return document.readyState === 'complete' && "
                                                "document.fonts.status === 'loaded' && " +
                                                    routed + ";") == true;
                         });
    if (!settled) {
      std::cerr << "driver: showing " << shown << " did not route: "
                << bench::run_js(app.start(),
                                 "return [location.href, document.readyState, "
                                 "document.fonts.status, "
                                 "document.getElementById('connect-view').hidden, "
                                 "document.getElementById('servers-view').hidden, "
                                 "document.querySelectorAll('.row').length, "
                                 "document.querySelectorAll('.who-placeholder').length, "
                                 "document.getElementById('servers-error').textContent];")
                       .dump()
                << "\n";
      return false;
    }
    // On screen for a moment, as a person would look at it; the engine also
    // refuses more than 100 history changes in 10 s, which a faster pace would reach.
    bench::pump_for(kStartPageOnScreen);
    varnel::desktop::on_menu_event(app.app(), {"server:" + origin.get<std::string>()});
    return bench::pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(app.start())); });
  };
  constexpr int kWarmUp = 10;
  constexpr auto kSettle = 2000ms;
  for (int i = 0; i < kWarmUp; ++i) {
    if (!show()) {
      return 1;
    }
  }
  bench::pump_for(kSettle);
  bench::run_js(app.start(), "window.benchMarker = true;");
  const std::optional<bench::ProcessMemory> before = memory_of(start_process);
  const Clock::time_point begin = Clock::now();
  for (int i = 0; i < showings; ++i) {
    if (!show()) {
      return 1;
    }
  }
  const double cycle_ms = ms_between(begin, Clock::now()) / showings;
  bench::pump_for(kSettle);
  const std::optional<bench::ProcessMemory> after = memory_of(start_process);
  const bool kept = bench::run_js(app.start(), "return window.benchMarker === true;") == true;
  if (!before || !after) {
    std::cerr << "driver: the start page's web process " << start_process << " went away\n";
    return 1;
  }
  std::cout << json({{"showings", showings},
                     {"before_rss_kib", before->rss_kib},
                     {"after_rss_kib", after->rss_kib},
                     {"before_pss_kib", before->pss_kib},
                     {"after_pss_kib", after->pss_kib},
                     {"rss_kib_per_showing",
                      static_cast<double>(after->rss_kib - before->rss_kib) / showings},
                     {"pss_kib_per_showing",
                      static_cast<double>(after->pss_kib - before->pss_kib) / showings},
                     {"cycle_ms", cycle_ms},
                     {"document_kept", kept}})
                   .dump()
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 2;
  if (mode == "memory") {
    status = run_memory(std::stoi(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
  } else if (mode == "roundtrip") {
    status = run_roundtrip(std::stoi(argv[2]));
  } else if (mode == "preview" && argc > 3) {
    status = run_preview(std::stoi(argv[2]), argv[3]);
  } else if (mode == "startpage" && argc > 3) {
    status = run_start_page(std::stoi(argv[2]), argv[3]);
  } else {
    std::cerr << "usage: bench_app_driver memory SETTLE_MS URL... | roundtrip N | "
                 "preview RUNS ORIGIN | startpage SHOWINGS URL\n";
  }
  curl_global_cleanup();
  return status;
}
