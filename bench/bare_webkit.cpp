// The bare engine: one GtkWindow with one WebKitWebView showing the start
// page document from a custom URI scheme, and nothing of the program's shell.
// The document's files come from the program's embedded assets through its
// own look-up (config::serve_asset). A stand-in for the page API answers the
// page's list queries (an empty list) and previews over one script message
// handler with reply, so the document settles on the same picture as in the
// program. A preview is answered the way a bare program would: a libcurl GET
// of the instance path on a worker thread (GTask), the reply on the GUI thread.
//
//   bench_bare_webkit                      shows the start page until killed
//   bench_bare_webkit memory SETTLE_MS URL...
//       start page, then one more view per URL, each new one on screen and
//       the others hidden as in the program; prints the memory of the process
//       tree with the start page alone and with all
//   bench_bare_webkit roundtrip N
//       N sequential script-message-with-reply round trips from the start page
//   bench_bare_webkit preview RUNS ORIGIN
//       the connect view's preview of ORIGIN (typed as the address): from the
//       call's arrival to the card shown, with the same breakdown as the
//       program's driver

#include <curl/curl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "config/assets.hpp"
#include "gtk_support.hpp"
#include "proc_tree.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kStartUrl = "varnel://app/index.html";
// Time for a loaded server page to paint while it is on screen.
constexpr auto kPagePaint = 500ms;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GErrorPtr = std::unique_ptr<GError, decltype(&g_error_free)>;
using GBytesPtr = std::unique_ptr<GBytes, decltype(&g_bytes_unref)>;
using UserScriptPtr = std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)>;
struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const {
    webkit_script_message_reply_unref(reply);
  }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;
using bench::Clock;

// When each preview reply left for the page and each GET inside it ran; only
// touched on the GUI thread.
struct PreviewLog {
  std::vector<Clock::time_point> replies;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> exchanges;
};

// One preview answer in flight: asked on the GUI thread, fetched on a worker.
struct Fetch {
  PreviewLog* log = nullptr;
  std::string origin;
  ReplyPtr reply;
  GPtr<JSCContext> context;
  bench::Get get;
};

// What the program's page API offers the start page, reduced to the command
// call over one channel; the window controls do nothing.
constexpr const char* kShim = R"js((function () {
  const channel = window.webkit.messageHandlers.bench;
  const noop = () => Promise.resolve(null);
  const current = Object.freeze({ minimize: noop, toggleMaximize: noop, close: noop,
    startDragging: noop, internalToggleMaximize: noop });
  window.__VARNEL_SHELL__ = Object.freeze({
    invoke: (cmd, args) => channel.postMessage({ cmd: String(cmd), args: args || {} })
      .then((reply) => JSON.parse(reply)),
    currentWindow: () => current,
  });
  window.__VARNEL_DESKTOP__ = Object.freeze({
    platform: 'linux', titleBarHeight: 44, titleBarInsetLeft: 0,
    windowControls: Object.freeze({ minimize: noop, toggleMaximize: noop, close: noop }),
    serverCount: () => window.__VARNEL_SHELL__.invoke('server_count'),
    showServerSwitcher: noop,
  });
})();)js";

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_PATH, nullptr),
      g_uri_unref);
  std::optional<varnel::config::ServedAsset> asset =
      uri ? varnel::config::serve_asset(g_uri_get_path(uri.get())) : std::nullopt;
  if (!asset) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page"),
                    g_error_free);
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const gint64 length = static_cast<gint64>(asset->bytes.size());
  auto* held = new std::string(std::move(asset->bytes));
  GBytesPtr bytes(g_bytes_new_with_free_func(
                      held->data(), held->size(),
                      [](gpointer text) { delete static_cast<std::string*>(text); }, held),
                  g_bytes_unref);
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void fetch_instance(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* fetch = static_cast<Fetch*>(data);
  fetch->get = bench::curl_get(fetch->origin + "/api/v1/instance");
  g_task_return_boolean(task, TRUE);
}

// Back on the GUI thread: the card's fields from the server's answer.
void reply_preview(GObject*, GAsyncResult* result, gpointer) {
  auto* fetch = static_cast<Fetch*>(g_task_get_task_data(G_TASK(result)));
  const nlohmann::json instance =
      fetch->get.ok ? nlohmann::json::parse(fetch->get.body, nullptr, false) : nlohmann::json();
  fetch->log->exchanges.emplace_back(fetch->get.begin, fetch->get.end);
  if (!instance.is_object() || !instance.contains("title")) {
    fetch->log->replies.push_back(Clock::now());
    webkit_script_message_reply_return_error_message(fetch->reply.get(), "no answer");
    return;
  }
  const std::string answer =
      nlohmann::json({{"origin", fetch->origin},
                      {"title", instance.value("title", "")},
                      {"description", instance.value("short_description", "")},
                      {"image", nullptr}})
          .dump();
  GPtr<JSCValue> value(jsc_value_new_string(fetch->context.get(), answer.c_str()));
  fetch->log->replies.push_back(Clock::now());
  webkit_script_message_reply_return_value(fetch->reply.get(), value.get());
}

// The stand-in's answers: an empty list, and a preview fetched from the server.
gboolean on_bench_message(WebKitUserContentManager*, JSCValue* message,
                          WebKitScriptMessageReply* reply, gpointer data) {
  GPtr<JSCValue> command(jsc_value_object_get_property(message, "cmd"));
  std::unique_ptr<char, GFree> name(jsc_value_to_string(command.get()));
  const std::string cmd = name ? name.get() : "";
  JSCContext* context = jsc_value_get_context(message);
  if (cmd == "preview_server") {
    GPtr<JSCValue> args(jsc_value_object_get_property(message, "args"));
    GPtr<JSCValue> address(jsc_value_object_get_property(args.get(), "address"));
    std::unique_ptr<char, GFree> text(jsc_value_to_string(address.get()));
    auto* fetch = new Fetch{static_cast<PreviewLog*>(data),
                            text ? text.get() : "",
                            ReplyPtr(webkit_script_message_reply_ref(reply)),
                            GPtr<JSCContext>(JSC_CONTEXT(g_object_ref(context))),
                            {}};
    GPtr<GTask> task(g_task_new(nullptr, nullptr, reply_preview, nullptr));
    g_task_set_task_data(task.get(), fetch,
                         [](gpointer done) { delete static_cast<Fetch*>(done); });
    g_task_run_in_thread(task.get(), fetch_instance);
    return TRUE;
  }
  const char* answer = cmd == "list_servers"   ? R"({"servers":[],"current":null})"
                       : cmd == "server_count" ? "0"
                                               : nullptr;
  if (answer == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "not offered");
  } else {
    GPtr<JSCValue> value(jsc_value_new_string(context, answer));
    webkit_script_message_reply_return_value(reply, value.get());
  }
  return TRUE;
}

// The bare round trip: a number back at once.
gboolean on_roundtrip_message(WebKitUserContentManager*, JSCValue* message,
                              WebKitScriptMessageReply* reply, gpointer) {
  GPtr<JSCValue> value(jsc_value_new_number(jsc_value_get_context(message), 0));
  webkit_script_message_reply_return_value(reply, value.get());
  return TRUE;
}

struct Bare {
  GtkWidget* window = nullptr;
  GtkOverlay* overlay = nullptr;
  WebKitWebView* start = nullptr;
};

Bare make_window(PreviewLog* log) {
  Bare bare;
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "varnel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "varnel");
  webkit_web_context_register_uri_scheme(context, "varnel", serve, nullptr, nullptr);

  bare.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(bare.window), 1280, 860);
  gtk_window_set_decorated(GTK_WINDOW(bare.window), FALSE);
  g_signal_connect(bare.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  bare.overlay = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(bare.window), GTK_WIDGET(bare.overlay));

  GPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  UserScriptPtr shim(
      webkit_user_script_new(kShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
      webkit_user_script_unref);
  webkit_user_content_manager_add_script(content.get(), shim.get());
  g_signal_connect(content.get(), "script-message-with-reply-received::bench",
                   G_CALLBACK(on_bench_message), log);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "bench",
                                                                         nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::roundtrip",
                   G_CALLBACK(on_roundtrip_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "roundtrip",
                                                                         nullptr);
  bare.start = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content.get(), nullptr));
  gtk_overlay_add_overlay(bare.overlay, GTK_WIDGET(bare.start));
  gtk_widget_show_all(bare.window);
  webkit_web_view_load_uri(bare.start, kStartUrl);
  return bare;
}

int run_memory(const Bare& bare, int settle_ms, const std::vector<std::string>& urls) {
  const auto settle = std::chrono::milliseconds(settle_ms);
  if (!bench::pump_until([&] { return bench::all_loaded(bare.window); })) {
    std::cerr << "bare: the start page did not load\n";
    return 1;
  }
  bench::pump_for(settle);
  const std::string alone = bench::memory_json(bench::process_tree_memory(getpid()));
  WebKitWebContext* context = webkit_web_context_get_default();
  // As in the program: each new page goes on screen and hides the one before.
  for (const std::string& url : urls) {
    for (WebKitWebView* shown : bench::web_views_in(bare.window)) {
      gtk_widget_hide(GTK_WIDGET(shown));
    }
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    gtk_overlay_add_overlay(bare.overlay, GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, url.c_str());
    if (!bench::pump_until([&] { return bench::all_loaded(bare.window); })) {
      std::cerr << "bare: " << url << " did not load\n";
      return 1;
    }
    bench::pump_for(kPagePaint);
  }
  bench::pump_for(settle);
  const std::string all = bench::memory_json(bench::process_tree_memory(getpid()));
  std::cout << "{\"start\":" << alone << ",\"pages\":" << all
            << ",\"views\":" << bench::views_json(bare.window) << "}" << std::endl;
  return 0;
}

int run_roundtrip(const Bare& bare, int count) {
  if (!bench::pump_until([&] { return bench::all_loaded(bare.window); })) {
    std::cerr << "bare: the start page did not load\n";
    return 1;
  }
  bench::pump_for(500ms);
  auto script = [](int n) {
    return "const channel = window.webkit.messageHandlers.roundtrip;"
           "for (let i = 0; i < " +
           std::to_string(n) + "; ++i) { await channel.postMessage(i); } return " +
           std::to_string(n) + ";";
  };
  bench::ArrivalStamps stamps("roundtrip");
  bench::run_js(bare.start, script(500));  // warm-up
  stamps.take();
  // N + 1 calls: N gaps between arrivals, each one round trip.
  const nlohmann::json done = bench::run_js(bare.start, script(count + 1));
  if (done != count + 1) {
    std::cerr << "bare: the chain failed: " << done.dump() << "\n";
    return 1;
  }
  std::cout << bench::gap_stats(stamps.take()).dump() << std::endl;
  return 0;
}

int run_preview(const Bare& bare, PreviewLog& log, int runs, const std::string& origin) {
  if (!bench::pump_until([&] { return bench::all_loaded(bare.window); })) {
    std::cerr << "bare: the start page did not load\n";
    return 1;
  }
  bench::pump_for(500ms);
  bench::CardWatch cards(bare.start);
  if (!cards.watching()) {
    std::cerr << "bare: cannot watch the card\n";
    return 1;
  }
  const std::string instance_url = origin + "/api/v1/instance";
  bench::ArrivalStamps calls("bench");
  std::vector<bench::PreviewRun> measured;
  for (int run = 0; run < bench::kPreviewWarmUp + runs; ++run) {
    cards.take();
    calls.take();
    log = {};
    cards.retype(origin);
    if (!bench::pump_until([&] { return cards.seen(); }, 10s)) {
      std::cerr << "bare: no card was shown\n";
      return 1;
    }
    const std::vector<Clock::time_point> sent = calls.take();
    if (sent.size() != 1 || log.replies.size() != 1 || log.exchanges.size() != 1) {
      std::cerr << "bare: expected one call, one reply and one exchange, saw " << sent.size()
                << ", " << log.replies.size() << " and " << log.exchanges.size() << "\n";
      return 1;
    }
    // The same pause as the program's driver, with a lone GET halfway.
    bench::pump_for(bench::kPreviewPause / 2);
    const bench::Get lone = bench::curl_get(instance_url);
    bench::pump_for(bench::kPreviewPause / 2);
    if (!lone.ok) {
      std::cerr << "bare: a lone GET of " << instance_url << " failed\n";
      return 1;
    }
    if (run >= bench::kPreviewWarmUp) {
      measured.push_back(
          {sent.front(), log.exchanges.front().first, log.exchanges.front().second,
           log.replies.front(), cards.take().front(),
           std::chrono::duration<double, std::milli>(lone.end - lone.begin).count()});
    }
  }
  std::cout << bench::preview_stats(measured).dump() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  PreviewLog log;
  const Bare bare = make_window(&log);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "memory" && argc > 2) {
    return run_memory(bare, std::stoi(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
  }
  if (mode == "roundtrip" && argc > 2) {
    return run_roundtrip(bare, std::stoi(argv[2]));
  }
  if (mode == "preview" && argc > 3) {
    return run_preview(bare, log, std::stoi(argv[2]), argv[3]);
  }
  gtk_main();
  return 0;
}
