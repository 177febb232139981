// The embedded start page on its own: the real document, scripts and style in the real
// engine, with the page commands answered by the test.

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cairo.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/main_window.hpp"
#include "desktop/run.hpp"
#include "harness.hpp"
#include "platform/app.hpp"
#include "platform/gobject.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"

namespace {

using gui_test::pump_until;
using gui_test::run_js;
using gui_test::wait_loaded;
using nlohmann::json;
using varnel::Result;
using namespace varnel::platform;

// The URL that start() loads into the view; start() then waits until this exact URL has finished
// loading, so every test begins on a fully loaded page.
const std::string kStartUrl = "varnel://app/index.html";
// An image that loads without any server: one transparent pixel.
const std::string kPixel =
    "data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==";

// Shared by every script the test runs in the page.
const std::string kPrelude = R"js(
  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => [...document.querySelectorAll(selector)];
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  const until = async (holds) => {
    for (let i = 0; i < 3000; ++i) {
      if (holds()) {
        return true;
      }
      await sleep(10);
    }
    return false;
  };
  const field = $('#address');
  const connectButton = $('#connect-form button[type=submit]');
  const card = $('#preview');
  // Typing as the engine does it: each call is one input event.
  const type = (text) => {
    field.focus();
    document.execCommand('insertText', false, text);
  };
  const setText = (text) => {
    field.value = text;
    field.dispatchEvent(new Event('input', {bubbles: true}));
  };
  const cardName = () => card.hidden ? null : card.querySelector('.preview-name').textContent;
  const shown = (element) => !element.hidden && element.getClientRects().length > 0;
  const center = (element) => {
    const box = element.getBoundingClientRect();
    return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
  };
)js";

// Records every preview card the page builds, so that an answer that should be dropped
// cannot show even for a moment unseen.
const std::string kCardLog = R"js(
  window.cardLog = [];
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver(() => {
      const name = document.querySelector('#preview .preview-name');
      if (name) {
        window.cardLog.push(name.textContent);
      }
    }).observe(document.getElementById('preview'), {childList: true});
  });
)js";

// Records, at the moment the body starts, the mode and the colours the first paint uses.
const std::string kFirstPaintProbe = R"js(
  new MutationObserver((changes, observer) => {
    if (document.body) {
      observer.disconnect();
      window.atBody = {
        mode: document.documentElement.getAttribute('data-mode'),
        canvas: getComputedStyle(document.documentElement).getPropertyValue('--canvas').trim(),
        scheme: getComputedStyle(document.documentElement).colorScheme,
      };
    }
  }).observe(document, {childList: true, subtree: true});
)js";

json preview_info(const std::string& host, const std::string& title,
                  const std::string& description = "", const json& image = nullptr) {
  return {{"origin", "https://" + host},
          {"title", title},
          {"description", description},
          {"image", image}};
}

json server(const std::string& origin, const std::string& title) {
  return {{"origin", origin}, {"title", title}};
}

// Deleter for the synthetic events in click(). Each event is freed once GTK has dispatched it. The
// window reference that click() stores in the event is taken for the event to own.
struct GdkEventFree {
  void operator()(GdkEvent* event) const { gdk_event_free(event); }
};
using EventPtr = std::unique_ptr<GdkEvent, GdkEventFree>;

// One command that reached the test's handler. Only calls the test leaves open carry a responder;
// list_servers entries are recorded with a null responder, only so they can be counted. The
// responder is shared so that a Call stays answerable after the Invocation it came from is gone.
struct Call {
  std::string command;
  json args;
  std::shared_ptr<Responder> responder;
};

// Runs the real start page in a real window and web view. Every page command is answered from the
// fixture's state, or else left open for the test body to resolve or reject.
class StartPageTest : public testing::Test {
 protected:
  // stop() also runs when an ASSERT inside start() returned early, so a half-built app is still
  // shut down.
  void TearDown() override { stop(); }

  // The real configuration and page global, with the test's own command handler.
  void start(bool with_page_global = true, const std::string& extra_script = "") {
    // Commands are handled in this order. server_count is answered "0" and never recorded, so
    // settle() adds nothing to calls_. list_servers is recorded and answered from list_ or
    // list_error_ as they stand at that moment, so changing them between routings changes what the
    // next routing sees. Then auto_reply_, if it returns a value. Anything else is recorded with
    // its responder and waits for the test.
    Builder builder;
    builder.on_command([this](Invocation& call) {
      if (call.command == "server_count") {
        call.responder.resolve("0");  // only settle() asks
      } else if (call.command == "list_servers") {
        calls_.push_back({call.command, call.args, nullptr});
        if (list_error_) {
          call.responder.reject(*list_error_);
        } else {
          call.responder.resolve(list_.dump());
        }
      } else if (std::optional<json> reply = auto_reply_ ? auto_reply_(call) : std::nullopt) {
        call.responder.resolve(reply->dump());
      } else {
        // The responder is moved out of the Invocation into shared ownership. This lets the test
        // answer the call at any later point, in any order relative to other calls.
        calls_.push_back(
            {call.command, call.args, std::make_shared<Responder>(std::move(call.responder))});
      }
      return true;
    });
    // If the build fails, the ASSERT returns from start() with app_, window_ and view_ unset.
    // page() is then null and every helper becomes a no-op, while the failure is still reported.
    Result<App> built = builder.build(varnel::desktop::run_inner());
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = *built;
    app_->start(nullptr);
    // The main window's record supplies the size of the view, which is placed at the origin and
    // covers the whole window.
    const WindowRecord* record = app_->context().find_window("main");
    ASSERT_NE(record, nullptr);
    auto window = app_->create_window(*record);
    ASSERT_TRUE(window.ok()) << window.error();
    window_ = *window;
    std::string script = extra_script;
    if (with_page_global) {
      script = varnel::desktop::page_script() + script;
    }
    // The view is named "start", loads kStartUrl and injects the combined script.
    auto view = window_->add_webview(WebViewSpec{"start", kStartUrl, script, true, {}, {}, {}},
                                     LogicalPosition{}, LogicalSize{record->width, record->height});
    ASSERT_TRUE(view.ok()) << view.error();
    view_ = *view;
    // Waiting for the load here means every helper can assume the page's scripts have run.
    ASSERT_TRUE(wait_loaded(page(), kStartUrl));
  }

  // Order matters. auto_reply_ is cleared first because test lambdas capture test-local data by
  // reference. The view and window are released before the app exits. calls_ is emptied so that a
  // second start() in the same test counts calls from zero. home_ is left alone, so page storage
  // written before stop() is still there after the next start().
  void stop() {
    auto_reply_ = nullptr;
    view_.reset();
    window_.reset();
    calls_.clear();
    if (app_) {
      app_->exit();
      app_->finish();
      app_.reset();
    }
  }

  // Null when start() failed; the helpers below then do nothing.
  WebKitWebView* page() const { return view_ ? view_->native() : nullptr; }

  // Every body is prefixed with kPrelude, so it can use $, $$, until, field, card and the other
  // helpers. Bodies use return and await at top level. Without a page the result is an object with
  // a js_error key, which equals no expected value, so checks fail instead of crashing.
  json js(const std::string& body) {
    return page() != nullptr ? run_js(page(), kPrelude + body) : json{{"js_error", "no page"}};
  }

  // Polls a condition in the page.
  bool holds(const std::string& condition) {
    // The condition is pasted into an arrow function, so it must be a single JavaScript
    // expression. until() tries it up to 3000 times, 10 ms apart, which is about 30 s at most.
    // Comparing with true makes an error object or a timeout count as false.
    return js("return await until(() => " + condition + ");") == true;
  }

  // Every call the page made before now has reached the handler, and every answer given
  // before now has reached the page: one more call goes the same way behind them.
  void settle() { js("await window.__VARNEL_SHELL__.invoke('server_count');"); }

  // Collects matching calls in arrival order. The pointers stay valid while more calls arrive,
  // because calls_ is a deque that only grows at the back.
  std::vector<Call*> calls(const std::string& command) {
    std::vector<Call*> found;
    for (Call& call : calls_) {
      if (call.command == command) {
        found.push_back(&call);
      }
    }
    return found;
  }

  // The n-th call of a command (from 1), once it has come.
  Call* wait_call(const std::string& command, std::size_t n) {
    // Runs the main loop until the n-th call of the command has arrived; n counts from 1, so call
    // n sits at index n - 1. On timeout it records a failure and returns null. Callers either
    // ASSERT on that or pass it to resolve()/reject(), which assert it.
    if (!pump_until([&] { return calls(command).size() >= n; })) {
      ADD_FAILURE() << "no call " << n << " of " << command;
      return nullptr;
    }
    return calls(command)[n - 1];
  }

  // The arguments of the n-th call of a command, once it has come.
  json args_of(const std::string& command, std::size_t n) {
    // A missing call yields the string "no call", so a comparison against expected arguments fails
    // visibly instead of dereferencing null.
    Call* call = wait_call(command, n);
    return call != nullptr ? call->args : json("no call");
  }

  // The reply is serialised to JSON text. Passing nullptr sends "null", which is how the tests
  // report a successful add_server. The ASSERT returns only from this helper, so the test goes on
  // and reports whatever follows.
  static void resolve(Call* call, const json& reply) {
    ASSERT_NE(call, nullptr);
    call->responder->resolve(reply.dump());
  }

  // The message is handed to the page as the rejection reason, exactly as given.
  static void reject(Call* call, const std::string& message) {
    ASSERT_NE(call, nullptr);
    call->responder->reject(message);
  }

  // Types text, waits for the preview request it leads to and answers it.
  void preview(const std::string& text, const json& info) {
    // Counting first means the helper waits for the request this edit causes, even when earlier
    // previews already exist.
    const std::size_t before = calls("preview_server").size();
    // The text goes through json(...).dump(), so quotes and backslashes reach the page as one
    // JavaScript string literal. setText fires a single input event.
    js("setText(" + json(text).dump() + ");");
    resolve(wait_call("preview_server", before + 1), info);
    // Waits until the card is shown and no longer marked stale, which means the answer has been
    // applied.
    ASSERT_TRUE(holds("!card.hidden && !card.classList.contains('stale')"));
  }

  // Writes what the page shows to a PNG file.
  void snapshot(const std::string& file) {
    // Without a page there is nothing to capture.
    if (page() == nullptr) {
      return;
    }
    // Shared between this frame and the completion callback. The callback receives it as user
    // data, since a lambda without captures is needed to serve as a C callback.
    struct Shot {
      bool done = false;
      std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface{
          nullptr, cairo_surface_destroy};
      std::string error;
    } shot;
    // Captures only the visible region of the view, with no cancellable.
    webkit_web_view_get_snapshot(
        page(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* shot = static_cast<Shot*>(data);
          GError* error = nullptr;
          shot->surface.reset(
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error));
          // On failure the surface stays null. The GError becomes a message, which the ASSERT
          // below prints.
          if (!shot->surface) {
            shot->error = varnel::platform::take_message(error);
          }
          shot->done = true;
        },
        &shot);
    // The callback fires from the main loop, so the loop is pumped until it has stored a surface
    // or an error.
    ASSERT_TRUE(pump_until([&] { return shot.done; }));
    ASSERT_TRUE(shot.surface) << shot.error;
    // The path is relative, so the PNG lands in the current working directory.
    EXPECT_EQ(cairo_surface_write_to_png(shot.surface.get(), file.c_str()), CAIRO_STATUS_SUCCESS)
        << file;
  }

  // A press and release of the primary button at a point of the page, as GTK hands them
  // to the view.
  void click(const json& point) {
    // The point is normally the [x, y] that center() returns in page coordinates. Anything else,
    // such as an error object when the element is missing, makes the click a no-op.
    if (page() == nullptr || !point.is_array()) {
      return;
    }
    GtkWidget* widget = GTK_WIDGET(page());
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    // A press followed by a release at the same point, which the page sees as one click.
    for (const GdkEventType kind : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      EventPtr event(gdk_event_new(kind));
      // The event takes a reference of its own to the window.
      event->button.window = GDK_WINDOW(g_object_ref(window));
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = point[0].get<double>();
      event->button.y = point[1].get<double>();
      event->button.button = 1;
      // Button state describes the moment before the event, so only the release reports button 1
      // as held.
      event->button.state = kind == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
      // The event needs the seat's pointer as its device.
      gdk_event_set_device(event.get(), pointer);
      // Dispatched directly through GTK rather than queued on the display.
      gtk_main_do_event(event.get());
    }
  }

  // A press and release of Enter in the focused element of the page.
  void press_enter() {
    if (page() == nullptr) {
      return;
    }
    // The view needs keyboard focus so that the key reaches whatever element the page has focused.
    gtk_widget_grab_focus(GTK_WIDGET(page()));
    gui_test::press_key(GTK_WIDGET(page()), GDK_KEY_Return);
  }

  // Not touched by stop(), so it stays the same across restarts within one test.
  gui_test::TempHome home_;
  // Read at every list_servers call. The default is an empty list with no current server, which
  // routes to the connect view at load.
  json list_ = {{"servers", json::array()}, {"current", nullptr}};
  // When set, reading the list fails with this message.
  std::optional<std::string> list_error_;
  // Answers a call at once instead of leaving it to the test.
  std::function<std::optional<json>(const Invocation&)> auto_reply_;
  // A deque, so the Call pointers handed out by calls() and wait_call() survive later push_backs.
  std::deque<Call> calls_;
  std::optional<App> app_;
  std::shared_ptr<Window> window_;
  std::shared_ptr<WebView> view_;
};

// --- Connect view ----------------------------------------------------------------------

TEST_F(StartPageTest, TypingPreviewsOnceAfterThePauseWithTheTrimmedText) {
  // The default empty list means the page opens on the connect view.
  start();
  ASSERT_TRUE(holds("shown($('#connect-view'))"));
  EXPECT_EQ(js("return document.activeElement === field;"), true);

  // Two keystrokes 100 ms apart: the first one's delay is cancelled by the second. The
  // page's own timer, set after the second, ends after every delay the typing started.
  js("type(' v'); await sleep(100); type('a '); await sleep(400);");
  Call* asked = wait_call("preview_server", 1);
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->args, json({{"address", "va"}}));
  // Any second request would have been sent before the settle call finished, so a count of one
  // proves there was only one.
  settle();
  EXPECT_EQ(calls("preview_server").size(), 1u);
  // While the request is open, Connect stays disabled and no card is shown.
  EXPECT_EQ(js("return [connectButton.disabled, card.hidden];"), json({true, true}));

  // The answer includes a cover, so the card gains an img as its first part.
  resolve(asked, preview_info("va.example", "Va", "A description", kPixel));
  ASSERT_TRUE(holds("!card.hidden"));
  // The card's elements in document order, and the texts of its inner spans: name, host,
  // description.
  EXPECT_EQ(js(R"js(
    return {
      parts: [...card.querySelectorAll('*')].map((node) => node.className),
      texts: [...card.querySelectorAll('span span')].map((node) => node.textContent),
      cover: card.querySelector('img') && card.querySelector('img').getAttribute('src'),
      stale: card.classList.contains('stale'),
      connect: !connectButton.disabled,
    };)js"),
            json::parse(R"({
      "parts": ["preview-cover", "preview-body", "preview-name", "preview-host", "preview-desc"],
      "texts": ["Va", "va.example", "A description"],
      "cover": ")" + kPixel +
                        R"(", "stale": false, "connect": true})"));

  // Connect sends the text as it stands in the field.
  press_enter();
  // Enter in the field submits the form. The address is the untrimmed " va ", not the "va" that
  // was previewed.
  Call* added = wait_call("add_server", 1);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->args, json({{"address", " va "}}));
}

TEST_F(StartPageTest, TheCardShowsTheHostOnceAndOnlyWhatTheAnswerCarries) {
  start();
  struct Case {
    const char* name;
    json info;
    json texts;  // name, then host and description where shown
  };
  // A title, when present, becomes the name and the host follows it. An empty title puts the host
  // in the name's place and leaves it out below, so "b.example:8443" appears only once. An empty
  // description adds nothing.
  const Case cases[] = {
      {"titled", preview_info("a.example", "Alpha", "About"), {"Alpha", "a.example", "About"}},
      {"untitled", preview_info("b.example:8443", "", "About"), {"b.example:8443", "About"}},
      {"bare", preview_info("c.example", "", ""), {"c.example"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case types a different text, so every case triggers a fresh request and a fresh card.
    preview(std::string("typed") + std::to_string(n++), c.info);
    EXPECT_EQ(js("return [...card.querySelectorAll('span span')].map((node) => node.textContent);"),
              c.texts)
        << c.name;
    // All three answers carry a null image, so none of the cards has an img.
    EXPECT_EQ(js("return card.querySelector('img');"), nullptr) << c.name;
  }

  // A cover that cannot load takes itself away; the rest of the card stays.
  preview("typed-e", preview_info("e.example", "Echo", "", "varnel://app/missing.png"));
  EXPECT_TRUE(holds("card.querySelector('img') === null"));
  EXPECT_EQ(js("return cardName();"), "Echo");
}

TEST_F(StartPageTest, AnAnswerAfterAFurtherEditIsDroppedAndTheCardStaysDimmed) {
  start(true, kCardLog);
  preview("a", preview_info("a.example", "A"));

  // Request 2 is for "ab".
  js("setText('ab');");
  Call* second = wait_call("preview_server", 2);
  // Edited again before the answer: no newer request is out yet, but this one is old.
  js("setText('abc');");
  // Answering the outdated request must not change the card, which still shows "A" from the first
  // preview.
  resolve(second, preview_info("ab.example", "AB"));
  settle();
  // The card's entrance may still run on a loaded machine: its end is the look.
  EXPECT_EQ(js(R"js(
    await Promise.all(card.getAnimations().map((animation) => animation.finished));
    return [cardName(), card.classList.contains('stale'), connectButton.disabled,
            Number(getComputedStyle(card).opacity).toFixed(2), getComputedStyle(card).pointerEvents];)js"),
            json({"A", true, true, "0.50", "none"}));

  // Request 3 carries "abc". Its answer clears the stale mark and enables Connect again.
  resolve(wait_call("preview_server", 3), preview_info("abc.example", "ABC"));
  ASSERT_TRUE(holds("!card.classList.contains('stale')"));
  // The log holds only "A" and "ABC", so the answer for "ab" never built a card, not even briefly.
  EXPECT_EQ(js("return [cardName(), connectButton.disabled, window.cardLog];"),
            json({"ABC", false, {"A", "ABC"}}));
}

TEST_F(StartPageTest, OfTwoRequestsUnderWayOnlyTheLatestApplies) {
  start(true, kCardLog);
  js("setText('one');");
  // "one" and "two" both have requests open at the same time.
  Call* first = wait_call("preview_server", 1);
  js("setText('two');");
  Call* second = wait_call("preview_server", 2);

  // The newer request is answered first. The older answer that follows must be ignored rather than
  // overwrite "Two".
  resolve(second, preview_info("two.example", "Two"));
  resolve(first, preview_info("one.example", "One"));
  settle();
  EXPECT_EQ(js("return [cardName(), window.cardLog];"), json({"Two", {"Two"}}));

  // A rejected latest request leaves no card and no message.
  js("setText('three');");
  // A rejection of the newest request clears the old card as well.
  reject(wait_call("preview_server", 3), "three is not a Varnel server.");
  ASSERT_TRUE(holds("card.hidden"));
  // The card is empty as well as hidden, and the rejection text appears nowhere on the page.
  EXPECT_EQ(js(R"js(
    return [connectButton.disabled, card.childNodes.length,
            document.body.innerText.includes('not a Varnel server')];)js"),
            json({true, 0, false}));
}

TEST_F(StartPageTest, BlankTextHidesTheCardAtOnceAndThePrefixFollowsTheText) {
  start();
  preview("a.example", preview_info("a.example", "A"));
  // In the same turn as the edit: no delay.
  EXPECT_EQ(js("setText(' \\t\\u00a0\\u2003 '); return [card.hidden, connectButton.disabled];"),
            json({true, true}));

  // Whether the scheme prefix is shown, for each text. A bare host shows it, a full URL hides it,
  // "a:/b" with a single slash still shows it, "x ://" hides it, and an empty field shows it.
  const std::pair<const char*, bool> prefixes[] = {
      {"varnel.net", true}, {"https://varnel.net", false},
      {"a://b", false},     {"a:/b", true},
      {"x ://", false},     {"", true},
  };
  // All in one turn, so that no delay can end in between.
  json texts = json::array();
  // Texts and expected results are kept in parallel arrays so that the whole table runs in a
  // single js() call.
  json expected = json::array();
  for (const auto& [text, prefix] : prefixes) {
    texts.push_back(text);
    expected.push_back(prefix);
  }
  EXPECT_EQ(js("return " + texts.dump() +
               ".map((text) => { setText(text); return !$('#scheme').hidden; });"),
            expected);

  // Only the last, non-blank text is ever asked for.
  js("setText('   '); setText('b.example');");
  EXPECT_EQ(args_of("preview_server", 2), json({{"address", "b.example"}}));
  // After settling, no third request has appeared.
  settle();
  EXPECT_EQ(calls("preview_server").size(), 2u);
}

TEST_F(StartPageTest, EnterConnectAndTheCardEachConnectOnce) {
  start();
  // One way of connecting, done twice with no edit between.
  struct Way {
    const char* name;
    std::function<void()> act;
  };
  // Each way is performed twice on a fresh preview. The first act connects; the second must be
  // ignored because nothing was edited in between.
  const Way ways[] = {
      {"Enter", [this] { press_enter(); }},
      {"the Connect button", [this] { click(js("return center(connectButton);")); }},
      {"the card", [this] { click(js("return center(card);")); }},
  };
  int n = 0;
  for (const Way& way : ways) {
    // A different address per way, so the n-th add_server call can be matched to its own text.
    const std::string text = "server" + std::to_string(n++) + ".example";
    preview(text, preview_info(text, "Server"));
    way.act();
    Call* added = wait_call("add_server", n);
    ASSERT_NE(added, nullptr) << way.name;
    EXPECT_EQ(added->args, json({{"address", text}})) << way.name;
    // A connect in progress marks the card stale and disables Connect, which is what blocks the
    // repeated act.
    ASSERT_TRUE(holds("card.classList.contains('stale') && connectButton.disabled")) << way.name;
    way.act();
    settle();
    EXPECT_EQ(calls("add_server").size(), static_cast<std::size_t>(n)) << way.name;
    // Connecting does not send a new preview request.
    EXPECT_EQ(calls("preview_server").size(), static_cast<std::size_t>(n)) << way.name;
    // Failing the connect hides the card, so the next way starts from a clean field state.
    reject(added, "Cannot reach " + text + ".");
    ASSERT_TRUE(holds("card.hidden")) << way.name;
  }
}

TEST_F(StartPageTest, AFailedConnectKeepsTheTextAndConnectStaysDisabled) {
  start();
  preview("https://a.example", preview_info("a.example", "A"));
  // Focus is put back on the field so that press_enter() later lands there.
  js("connectButton.click(); field.focus();");
  reject(wait_call("add_server", 1), "Cannot reach a.example.");
  ASSERT_TRUE(holds("card.hidden"));
  // After the failure the text stays, Connect stays disabled, the prefix stays hidden because the
  // text has a scheme, and no "Cannot reach" message is shown.
  EXPECT_EQ(js(R"js(
    return [field.value, connectButton.disabled, $('#scheme').hidden,
            document.body.innerText.includes('Cannot reach')];)js"),
            json({"https://a.example", true, true, false}));
  // Enter does nothing until an edit resolves again.
  press_enter();
  settle();
  EXPECT_EQ(calls("add_server").size(), 1u);
}

TEST_F(StartPageTest, ASuccessfulConnectEmptiesTheFieldEvenAfterAnEditMeanwhile) {
  start();
  preview("https://a.example", preview_info("a.example", "A"));
  js("connectButton.click();");
  Call* added = wait_call("add_server", 1);
  // The field changes while add_server is still open; this edit is the "meanwhile" in the test's
  // name.
  js("type('x');");
  // A null reply means success. The field is emptied even though it no longer holds the text that
  // was connected.
  resolve(added, nullptr);
  ASSERT_TRUE(holds("field.value === ''"));
  // An empty field shows the scheme prefix again, with no card and Connect disabled.
  EXPECT_EQ(js("return [$('#scheme').hidden, card.hidden, connectButton.disabled];"),
            json({false, true, true}));
}

TEST_F(StartPageTest, APreviewOfAnEditDuringTheConnectIsDroppedOnceItSucceeds) {
  start(true, kCardLog);
  preview("a.example", preview_info("a.example", "A"));
  js("connectButton.click();");
  Call* added = wait_call("add_server", 1);
  // The edit during the connect starts preview request 2, for "a.examplex".
  js("type('x');");
  Call* late = wait_call("preview_server", 2);
  ASSERT_NE(late, nullptr);
  resolve(added, nullptr);
  ASSERT_TRUE(holds("field.value === ''"));
  // This answer arrives after the successful connect has emptied the field. It must not build a
  // card; the log keeps only "A".
  resolve(late, preview_info("a.examplex", "Late"));
  settle();
  EXPECT_EQ(js("return [field.value, card.hidden, connectButton.disabled, window.cardLog];"),
            json({"", true, true, json::array({"A"})}));
}

TEST_F(StartPageTest, ThePublicServerButtonFillsTheFieldAndPreviewsIt) {
  start();
  // The button fills the field, focuses it and starts a preview, just as typing would.
  js("$('#use-public').click();");
  EXPECT_EQ(js(R"js(
    return [field.value, field.placeholder, $('#use-public').textContent,
            document.activeElement === field, !$('#scheme').hidden];)js"),
            json({"varnel.net", "varnel.net", "Use varnel.net", true, true}));
  EXPECT_EQ(args_of("preview_server", 1), json({{"address", "varnel.net"}}));
}

// --- Routing and the servers view ------------------------------------------------------

TEST_F(StartPageTest, TheFragmentAndTheListChooseTheView) {
  start();
  // A list with two servers routes to the servers view unless the fragment asks for the connect
  // view.
  const json two = {
      {"servers", {server("https://a.example", "A"), server("https://b.example", "")}},
      {"current", nullptr}};
  struct Case {
    json list;
    const char* hash;
    const char* view;
  };
  // Only the exact lowercase "#add" with a non-empty list shows the connect view. "#ADD" and
  // "#add/" do not. An empty list shows the connect view whatever the fragment.
  const Case cases[] = {
      {two, "", "servers-view"},
      {two, "#add", "connect-view"},
      {two, "#ADD", "servers-view"},
      {two, "#add/", "servers-view"},
      {json{{"servers", json::array()}, {"current", nullptr}}, "", "connect-view"},
      {json{{"servers", json::array()}, {"current", nullptr}}, "#other", "connect-view"},
  };
  for (const Case& c : cases) {
    list_ = c.list;
    // Counting list reads before each case lets the test know that this case's routing has read
    // the list.
    const std::size_t routed = calls("list_servers").size();
    // Both views hidden by hand, so the routing that follows must show one.
    js("$('#connect-view').hidden = true; $('#servers-view').hidden = true;"
       "location.hash = " +
       json(c.hash).dump() + "; if (!" + json(c.hash).dump() +
       ") window.dispatchEvent(new HashChangeEvent('hashchange'));");
    // Routing reads the list again every time, so list_ set just above is what it sees.
    ASSERT_TRUE(pump_until([&] { return calls("list_servers").size() > routed; })) << c.hash;
    ASSERT_TRUE(holds("shown($('#connect-view')) || shown($('#servers-view'))")) << c.hash;
    EXPECT_EQ(js("return $$('main > section').filter(shown).map((view) => view.id);"),
              json::array({c.view}))
        << c.hash << " " << c.list.dump();
    // Whenever the connect view is chosen, the field receives focus.
    if (std::string(c.view) == "connect-view") {
      EXPECT_EQ(js("return document.activeElement === field;"), true) << c.hash;
    }
  }
}

TEST_F(StartPageTest, AddAServerShowsTheConnectViewWithoutAReload) {
  // A non-empty list routes to the servers view at load.
  list_ = {{"servers", {server("https://a.example", "A")}}, {"current", "https://a.example"}};
  start();
  ASSERT_TRUE(holds("shown($('#servers-view'))"));
  // The marker would be lost if the document reloaded, so keeping it shows that the button routes
  // within the same page.
  js("window.kept = true; $('#add-server').click();");
  ASSERT_TRUE(holds("shown($('#connect-view'))"));
  EXPECT_EQ(js("return [window.kept, location.hash, $('#servers-view').hidden];"),
            json({true, "#add", true}));
}

TEST_F(StartPageTest, AListThatCannotBeReadIsReportedAndAddAServerTriesAgain) {
  list_ = {{"servers", {server("https://a.example", "A")}}, {"current", nullptr}};
  // Every list read now rejects with this message, both at load and at any later routing.
  list_error_ = "Too many open files";
  start();
  // At load: the message where the servers view reports, with the button to
  // try again.
  ASSERT_TRUE(holds("shown($('#servers-error'))"));
  EXPECT_EQ(js("return [$('#servers-error').textContent, shown($('#servers-view')),"
               "shown($('#connect-view'))];"),
            json({"Too many open files", true, false}));

  // The click sets "#add" but its routing fails as well.
  const std::size_t before = calls("list_servers").size();
  // The error is hidden by hand, so seeing it again proves that the failed routing after the click
  // reported it once more.
  js("$('#servers-error').hidden = true; $('#add-server').click();");
  ASSERT_TRUE(pump_until([&] { return calls("list_servers").size() > before; }));
  ASSERT_TRUE(holds("shown($('#servers-error'))"));
  EXPECT_EQ(js("return [location.hash, shown($('#servers-view'))];"), json({"#add", true}));

  // Once the list reads again, a click routes although the fragment stays.
  list_error_.reset();
  // The fragment is already "#add", so assigning it fires no hashchange, yet the click still
  // routes.
  js("$('#add-server').click();");
  ASSERT_TRUE(holds("shown($('#connect-view'))"));
  EXPECT_EQ(js("return [$('#servers-view').hidden, document.activeElement === field];"),
            json({true, true}));
}

TEST_F(StartPageTest, RowsFollowTheListWithTheBadgeOnTheCurrentServerOnly) {
  list_ = {{"servers",
            {server("https://a.example", "Alpha"), server("https://b.example:8443", ""),
             server("http://c.example", "Gamma")}},
           {"current", "https://b.example:8443"}};
  start();
  // Three rows, one per server, in list order.
  ASSERT_TRUE(holds("$$('.row').length === 3"));
  const std::string rows = R"js(
    return $$('.row').map((row) => ({
      name: row.querySelector('.name').textContent,
      badge: row.querySelectorAll('.current').length,
      host: row.querySelector('.host') && row.querySelector('.host').textContent,
      label: row.querySelector('.icon-btn').getAttribute('aria-label'),
    }));)js";
  // An empty title puts the host in the name and omits the host line, which is why "host" is null.
  // The current badge's text sits inside the name, giving "b.example:8443Current". Each remove
  // label uses the name shown in its row.
  EXPECT_EQ(js(rows), json::parse(R"([
    {"name": "Alpha", "badge": 0, "host": "a.example", "label": "Remove Alpha"},
    {"name": "b.example:8443Current", "badge": 1, "host": null,
     "label": "Remove b.example:8443"},
    {"name": "Gamma", "badge": 0, "host": "c.example", "label": "Remove Gamma"}])"));
  // One details call per row, in list order, all at once.
  settle();
  std::vector<json> asked;
  for (Call* call : calls("server_details")) {
    asked.push_back(call->args);
  }
  EXPECT_EQ(asked, (std::vector<json>{{{"origin", "https://a.example"}},
                                      {{"origin", "https://b.example:8443"}},
                                      {{"origin", "http://c.example"}}}));
  // While they are under way: the mark in the thumbnail and a grey bar.
  EXPECT_EQ(js(R"js(
    return $$('.row').every((row) =>
        row.querySelector('.thumb > svg use').getAttribute('href') === '#icon-mark' &&
        row.querySelector('.who').innerHTML === '<div class="who-placeholder"></div>');)js"),
            true);

  // Without a current server no row has the badge.
  list_["current"] = nullptr;
  js("location.hash = 'again';");
  ASSERT_TRUE(holds("$$('.row').length === 3 && $$('.current').length === 0"));
}

// A title kept in the store may be megabytes long, and laying it out held the page for a
// minute: a row shows at most 80 characters of it (counted in characters, not in UTF-16
// units) and the host whole.
TEST_F(StartPageTest, ARowShowsAtMostEightyCharactersOfItsTitle) {
  // 79 + "b" is exactly 80 characters and is shown whole. 79 + "bc" is 81 and becomes 79
  // characters plus the ellipsis, which is the 80th.
  const std::string a79(79, 'a');
  const std::string ellipsis = "\u2026";
  std::string smiles79;
  for (int i = 0; i < 79; ++i) {
    // Each emoji is two UTF-16 units. Eighty-one of them would be 162 units, yet they are cut to
    // 79 emoji plus the ellipsis, so the limit counts code points.
    smiles79 += "\U0001F600";
  }
  list_ = {{"servers",
            {server("https://a.example", a79 + "b"), server("https://b.example", a79 + "bc"),
             server("https://c.example", smiles79 + "\U0001F600\U0001F600"),
             server("https://d.example", std::string(16'000'000, 'x'))}},
           {"current", nullptr}};
  start();
  ASSERT_TRUE(holds("$$('.row').length === 4"));
  // The remove label repeats the shortened name, not the full title.
  const auto row = [](const std::string& name, const std::string& host) {
    return json{name, host, "Remove " + name};
  };
  EXPECT_EQ(js(R"js(
    return $$('.row').map((row) => [row.querySelector('.name').textContent,
                                    row.querySelector('.host').textContent,
                                    row.querySelector('.icon-btn').getAttribute('aria-label')]);)js"),
            json({row(a79 + "b", "a.example"), row(a79 + ellipsis, "b.example"),
                  row(smiles79 + ellipsis, "c.example"),
                  row(std::string(79, 'x') + ellipsis, "d.example")}));
}

TEST_F(StartPageTest, TheWhoColumnShowsTheDetailsOfEachRow) {
  struct Case {
    const char* name;
    const char* details;  // null: the call is rejected
    const char* who;      // the column's parts, as class and text
  };
  // Initials come from the display name, or from the username when the display name is empty.
  // Leading spaces are skipped and at most two words count. "ßtraße" uppercases to "SS". A blank
  // display name gives empty initials while the name is still shown as given. An emoji stays whole
  // as one initial.
  const Case cases[] = {
      {"unreachable with a user", R"({"reachable": false, "image": null,
          "user": {"displayName": "Jo", "username": "jo", "avatar": null}})",
       R"([["who-error", "Cannot reach the server"]])"},
      {"rejected", nullptr, R"([["who-error", "Cannot reach the server"]])"},
      {"not signed in", R"({"reachable": true, "image": "PIXEL", "user": null})",
       R"([["who-none", "Not signed in"]])"},
      {"signed in", R"({"reachable": true, "image": null,
          "user": {"displayName": "  jean luc picard", "username": "abc", "avatar": null}})",
       R"([["avatar", "JL"], ["who-name", "  jean luc picard"], ["who-handle", "@abc"]])"},
      {"no display name", R"({"reachable": true, "image": null,
          "user": {"displayName": "", "username": "ßtraße", "avatar": null}})",
       R"([["avatar", "SS"], ["who-name", "ßtraße"], ["who-handle", "@ßtraße"]])"},
      {"blank display name", R"({"reachable": true, "image": null,
          "user": {"displayName": " \u3000 ", "username": "x", "avatar": null}})",
       R"([["avatar", ""], ["who-name", " \u3000 "], ["who-handle", "@x"]])"},
      {"a character beyond the first plane", R"({"reachable": true, "image": null,
          "user": {"displayName": "\ud83d\ude00 smile", "username": "\ud83d\ude00",
                   "avatar": null}})",
       R"([["avatar", "\ud83d\ude00S"], ["who-name", "\ud83d\ude00 smile"],
           ["who-handle", "@\ud83d\ude00"]])"},
  };
  // One server per case, s0 to s6, so case i fills row i.
  list_ = {{"servers", json::array()}, {"current", nullptr}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    list_["servers"].push_back(server("https://s" + std::to_string(i) + ".example", "S"));
  }
  start();
  // Answered against list order: each answer fills its own row.
  for (std::size_t i = std::size(cases); i-- > 0;) {
    Call* call = wait_call("server_details", i + 1);
    if (cases[i].details == nullptr) {
      reject(call, "https://s1.example is not in the server list.");
      continue;
    }
    json details = json::parse(cases[i].details);
    // The placeholder is swapped for the pixel data URL so that this case gets a cover that loads.
    if (details["image"] == "PIXEL") {
      details["image"] = kPixel;
    }
    resolve(call, details);
  }
  // All placeholders gone means every answer has been rendered.
  ASSERT_TRUE(holds("$$('.who-placeholder').length === 0"));
  // Wrapper nodes without a class, and the who-names wrapper, are skipped, leaving each visible
  // part as [class, first text].
  const json seen = js(R"js(
    return $$('.row').map((row) => [...row.querySelectorAll('.who *')]
        .filter((node) => node.className && node.className !== 'who-names')
        .map((node) => [node.className, node.firstChild ? node.firstChild.textContent : '']));)js");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen[i], json::parse(cases[i].who)) << cases[i].name;
  }
  // Only a reachable server's cover is added; a rejected call adds none.
  EXPECT_EQ(js("return $$('.row').map((row) => row.querySelectorAll('.thumb img').length);"),
            json({0, 0, 1, 0, 0, 0, 0}));

  // The colour comes from the username, by code point: "abc" has hue 234, U+1F600 has 352.
  EXPECT_EQ(js(R"js(
    const colour = (hue) => {
      const probe = document.createElement('div');
      probe.style.color = `hsl(${hue}, 55%, 46%)`;
      document.body.append(probe);
      const value = getComputedStyle(probe).color;
      probe.remove();
      return value;
    };
    const background = (row) => getComputedStyle($$('.row')[row].querySelector('.avatar'))
        .backgroundColor;
    return [background(3) === colour(234), background(6) === colour(352)];
    )js"),
            json({true, true}));
}

TEST_F(StartPageTest, ImagesCoverWhatIsUnderThemOrFallAwayWhenTheyCannotLoad) {
  list_ = {{"servers", {server("https://a.example", "A"), server("https://b.example", "B")}},
           {"current", nullptr}};
  start();
  // Every image in this reply is the pixel and loads.
  const json loads = {
      {"reachable", true},
      {"image", kPixel},
      {"user", {{"displayName", "Ann Bee"}, {"username", "ann"}, {"avatar", kPixel}}}};
  // Both URLs in this reply fail to load, so the thumbnail's and avatar's img must be removed.
  const json fails = {
      {"reachable", true},
      {"image", "varnel://app/no-cover.png"},
      {"user",
       {{"displayName", "Ann Bee"}, {"username", "ann"}, {"avatar", "varnel://app/no.png"}}}};
  resolve(wait_call("server_details", 1), loads);
  resolve(wait_call("server_details", 2), fails);
  // Both avatars exist and every image has finished, whether by loading or by failing.
  ASSERT_TRUE(holds("$$('.avatar').length === 2 && $$('img').every((img) => img.complete)"));
  // Removal follows the failed load, so it is polled separately.
  ASSERT_TRUE(holds("$$('.row')[1].querySelectorAll('img').length === 0"));
  // A loaded image has exactly the same box as its container. Under a failed one, the initials
  // ("AB" from "Ann Bee") and the mark icon are still shown.
  EXPECT_EQ(js(R"js(
    const same = (a, b) => JSON.stringify(a.getBoundingClientRect()) ===
        JSON.stringify(b.getBoundingClientRect());
    const [loaded, failed] = $$('.row');
    const thumb = loaded.querySelector('.thumb');
    const avatar = loaded.querySelector('.avatar');
    return {
      covered: same(thumb.querySelector('img'), thumb) && same(avatar.querySelector('img'), avatar),
      underneath: [failed.querySelector('.avatar').textContent,
                   failed.querySelectorAll('.thumb svg').length],
    };)js"),
            json::parse(R"({"covered": true, "underneath": ["AB", 1]})"));
}

TEST_F(StartPageTest, RowClicksOpenTheServerAndButtonsDoOnlyTheirOwnAction) {
  list_ = {{"servers", {server("https://a.example", "A"), server("https://b.example", "B")}},
           {"current", nullptr}};
  start();
  ASSERT_TRUE(holds("$$('.row').length === 2"));
  // Each of these parts lies inside row 1 and must open that row's server exactly once.
  const char* parts[] = {".thumb", ".name", ".who", ".actions .btn"};
  for (const char* part : parts) {
    const std::size_t before = calls("open_server").size();
    click(js(std::string("return center($$('.row')[1].querySelector('") + part + "'));"));
    Call* opened = wait_call("open_server", before + 1);
    ASSERT_NE(opened, nullptr) << part;
    EXPECT_EQ(opened->args, json({{"origin", "https://b.example"}})) << part;
    settle();
    // A single click produced a single open_server, for example from a button inside the row.
    EXPECT_EQ(calls("open_server").size(), before + 1) << part;
  }

  // The remove button only asks.
  click(js("return center($$('.row')[1].querySelector('.icon-btn'));"));
  ASSERT_TRUE(holds("$('.confirm') !== null"));
  settle();
  EXPECT_EQ(calls("open_server").size(), 4u);
  EXPECT_TRUE(calls("remove_server").empty());
  // The question is no button: a click on it opens.
  click(js("return center($('.confirm span'));"));
  ASSERT_NE(wait_call("open_server", 5), nullptr);

  // A failed open shows its message below the list; the next rendering hides it.
  reject(calls("open_server")[4], "https://b.example is not in the server list.");
  ASSERT_TRUE(holds("shown($('#servers-error'))"));
  EXPECT_EQ(js("return $('#servers-error').textContent;"),
            "https://b.example is not in the server list.");
  // Routing again re-renders the list and hides the message.
  js("location.hash = 'again';");
  EXPECT_TRUE(holds("$('#servers-error').hidden"));

  // A failure that arrives after its row was replaced shows nothing.
  const std::size_t routed = calls("list_servers").size();
  // Open call 6, for a.example, from row 0's quiet button.
  js("$$('.row')[0].querySelector('.btn-quiet').click();");
  Call* old_open = wait_call("open_server", 6);
  ASSERT_NE(old_open, nullptr);
  // The rows are rebuilt before the old call fails, so its rejection belongs to a row that no
  // longer exists.
  js("location.hash = 'once more';");
  ASSERT_NE(wait_call("list_servers", routed + 1), nullptr);
  settle();
  reject(old_open, "https://a.example is not in the server list.");
  settle();
  EXPECT_EQ(js("return $('#servers-error').hidden;"), true);
}

TEST_F(StartPageTest, RemoveAsksInTheRowCancelRestoresAndRemoveRoutesAgain) {
  list_ = {{"servers", {server("https://a.example", "A"), server("https://b.example", "B")}},
           {"current", "https://a.example"}};
  start();
  ASSERT_TRUE(holds("$$('.row').length === 2"));

  // The two action buttons are kept by reference. The second one is clicked, which replaces them
  // with the question.
  js("window.buttons = [...$$('.actions')[0].children]; window.buttons[1].click();");
  // The question as [tag, class, text, type]: a span, then Remove and Cancel. Both are type
  // "button", so neither submits a form.
  EXPECT_EQ(js(R"js(
    const actions = $$('.row')[0].querySelector('.actions');
    return [...actions.querySelectorAll('.confirm > *')].map((node) =>
        [node.tagName, node.className, node.textContent, node.type || null]);)js"),
            json::parse(R"([["SPAN", "", "Remove from the list?", null],
                            ["BUTTON", "btn btn-danger", "Remove", "button"],
                            ["BUTTON", "btn btn-quiet", "Cancel", "button"]])"));
  // Cancel brings back the same two buttons, and they still work.
  EXPECT_EQ(js(R"js(
    const actions = $$('.row')[0].querySelector('.actions');
    [...actions.querySelectorAll('button')].find((b) => b.textContent === 'Cancel').click();
    const after = [...actions.children];
    const before = window.buttons;
    actions.querySelector('.icon-btn').click();
    return [after.length === 2 && after.every((node, i) => node === before[i]),
            actions.querySelector('.confirm') !== null];)js"),
            json({true, true}));
  EXPECT_TRUE(calls("remove_server").empty());

  // A failed removal keeps the question and shows the message.
  const std::string remove_first =
      "[...$$('.row')[0].querySelectorAll('button')].find((b) => b.textContent === 'Remove')"
      ".click();";
  js(remove_first);
  Call* failed = wait_call("remove_server", 1);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->args, json({{"origin", "https://a.example"}}));
  // The question stays in the row and the message appears below the list.
  reject(failed, "cannot save the server list");
  ASSERT_TRUE(holds("shown($('#servers-error'))"));
  EXPECT_EQ(js("return [$('#servers-error').textContent, $$('.confirm').length];"),
            json({"cannot save the server list", 1}));

  // A removal routes again with the new list.
  const std::size_t routed = calls("list_servers").size();
  // list_ is set before the answer, so the routing that follows the removal reads the shorter
  // list.
  list_ = {{"servers", {server("https://b.example", "B")}}, {"current", "https://b.example"}};
  js(remove_first);
  // The remove_server reply carries the list as well, but the page reads it again anyway, as the
  // count of routed + 1 shows.
  resolve(wait_call("remove_server", 2), list_);
  ASSERT_TRUE(holds("$$('.row').length === 1"));
  EXPECT_EQ(calls("list_servers").size(), routed + 1);
  EXPECT_EQ(js("return [$('.name').textContent, $('#servers-error').hidden];"),
            json({"BCurrent", true}));

  // Removing the last server shows the connect view.
  list_ = {{"servers", json::array()}, {"current", nullptr}};
  // With only one row left, the first button of the question is Remove.
  js("$('.icon-btn').click(); [...$$('.confirm button')][0].click();");
  resolve(wait_call("remove_server", 3), list_);
  ASSERT_TRUE(holds("shown($('#connect-view'))"));
  EXPECT_EQ(js("return [$('#servers-view').hidden, document.activeElement === field];"),
            json({true, true}));
  // None of those clicks reached the row's own action.
  settle();
  EXPECT_TRUE(calls("open_server").empty());
}

TEST_F(StartPageTest, MarkupFromAServerShowsAsText) {
  // The markup contains an img with an onerror handler. It would run only if the text were parsed
  // as HTML.
  const std::string markup = "<img src=x onerror=\"window.ran = true\"><b>bold</b>";
  list_ = {{"servers", {server("https://a.example", markup)}}, {"current", nullptr}};
  start();
  resolve(wait_call("server_details", 1),
          {{"reachable", true},
           {"image", nullptr},
           {"user", {{"displayName", markup}, {"username", "<i>u</i>"}, {"avatar", nullptr}}}});
  ASSERT_TRUE(holds("$('.who-name') !== null"));
  // Assigning "add" without the hash sign still sets the fragment to "#add".
  js("location.hash = 'add';");
  ASSERT_TRUE(holds("shown($('#connect-view'))"));
  // The same markup is used for the preview card's title and description.
  preview("a.example", preview_info("a.example", markup, markup));
  // Zero img, b or i elements and an unset window.ran mean that every field was inserted as text.
  EXPECT_EQ(js(R"js(
    return {
      name: $('.name span').textContent,
      label: $('.icon-btn').getAttribute('aria-label'),
      who: $('.who-name').textContent,
      handle: $('.who-handle').textContent,
      card: [...card.querySelectorAll('span span')].map((node) => node.textContent),
      elements: $$('img, b, i').length,
      ran: window.ran === true,
    };)js"),
            json({{"name", markup},
                  {"label", "Remove " + markup},
                  {"who", markup},
                  {"handle", "@<i>u</i>"},
                  {"card", {markup, "a.example", markup}},
                  {"elements", 0},
                  {"ran", false}}));
}

// --- Document, theme and title strip ---------------------------------------------------

TEST_F(StartPageTest, TheThemeStartsAutomaticAndThreeClicksCycleBack) {
  start();
  const std::string state = R"js(
    const button = $('#theme');
    return {
      mode: document.documentElement.getAttribute('data-mode'),
      stored: localStorage.getItem('theme'),
      title: button.title,
      label: button.getAttribute('aria-label'),
      icons: [...button.querySelectorAll('[data-icon]')].filter(shown)
          .map((icon) => icon.dataset.icon),
    };)js";
  // With nothing stored, the mode is automatic and the button offers Light next.
  EXPECT_EQ(js(state), json::parse(R"({"mode": "auto", "stored": null,
      "title": "Theme: Automatic. Switch to Light.",
      "label": "Theme: Automatic. Switch to Light.", "icons": ["auto"]})"));
  const json steps[] = {
      json::parse(R"({"mode": "light", "stored": "light", "title": "Theme: Light. Switch to Dark.",
          "label": "Theme: Light. Switch to Dark.", "icons": ["light"]})"),
      json::parse(
          R"({"mode": "dark", "stored": "dark", "title": "Theme: Dark. Switch to Automatic.",
          "label": "Theme: Dark. Switch to Automatic.", "icons": ["dark"]})"),
      json::parse(R"({"mode": "auto", "stored": "auto",
          "title": "Theme: Automatic. Switch to Light.",
          "label": "Theme: Automatic. Switch to Light.", "icons": ["auto"]})"),
  };
  // Each click advances auto → light → dark → auto and stores the new mode; the holds() waits for
  // the store.
  for (const json& step : steps) {
    click(js("return center($('#theme'));"));
    ASSERT_TRUE(holds("localStorage.getItem('theme') === " + step["mode"].dump()));
    EXPECT_EQ(js(state), step);
  }
  // The light mode's colours, also while the system might prefer dark.
  js("$('#theme').click();");
  EXPECT_EQ(js("return getComputedStyle(document.body).backgroundColor;"), "rgb(247, 247, 247)");
}

TEST_F(StartPageTest, AStoredModeIsInForceAtTheFirstPaint) {
  // Automatic follows the system, whichever it prefers here: only its mode is certain.
  const std::pair<const char*, const char*> cases[] = {
      {"dark", R"({"mode": "dark", "canvas": "#0a0a0a", "scheme": "dark"})"},
      {"light", R"({"mode": "light", "canvas": "#f7f7f7", "scheme": "light"})"},
      {"purple", R"({"mode": "auto"})"},
  };
  // For each stored value, the app is started, the value stored, the app stopped and started
  // again. The second start's first paint must already use the stored mode.
  for (const auto& [stored, expected] : cases) {
    start(true, kFirstPaintProbe);
    js(std::string("localStorage.setItem('theme', '") + stored + "');");
    // The engine keeps the page's storage with the program's data, from one run to the next.
    stop();
    start(true, kFirstPaintProbe);
    json seen = js("return window.atBody;");
    // An unknown value falls back to automatic, whose colours follow the system, so only the mode
    // is compared.
    if (std::string(stored) == "purple") {
      seen.erase("canvas");
      seen.erase("scheme");
    }
    EXPECT_EQ(seen, json::parse(expected)) << stored;
    // An unknown value is left alone until a click replaces it.
    EXPECT_EQ(js("return localStorage.getItem('theme');"), stored);
    // Each round starts its own app, so this one is shut down first.
    stop();
  }
}

TEST_F(StartPageTest, WindowButtonsShowOnlyWithThePageGlobal) {
  // The same page is loaded twice, once with the page global and once without it.
  for (const bool global : {true, false}) {
    start(global);
    const json strip = js(R"js(
      const strip = $('.titlebar');
      return {
        drag: strip.getAttribute('data-varnel-drag-region'),
        height: strip.getBoundingClientRect().height,
        padding: getComputedStyle(strip).paddingRight,
        controls: $$('.window-btn').filter(shown).map((button) => {
          const box = button.getBoundingClientRect();
          return [button.dataset.action, button.getAttribute('aria-label'), box.width,
                  box.height, box.right];
        }),
      };)js");
    json expected = {{"drag", ""}, {"height", 40}};
    if (global) {
      expected["padding"] = "0px";
      // The three buttons are 46 wide and 40 high and end at 1188, 1234 and 1280. Each right edge
      // is 46 past the one before, and the last sits at the right edge of the 1280-wide page.
      expected["controls"] = json::parse(R"([["minimize", "Minimize", 46, 40, 1188],
          ["toggleMaximize", "Maximize", 46, 40, 1234], ["close", "Close", 46, 40, 1280]])");
    } else {
      // Without the global there are no buttons, and the strip has 10px of right padding instead.
      expected["padding"] = "10px";
      expected["controls"] = json::array();
    }
    EXPECT_EQ(strip, expected) << global;
    stop();
  }
}

TEST_F(StartPageTest, EachWindowButtonCallsItsOwnOperation) {
  start(false, R"js(
    window.operations = [];
    const record = (name) => () => { window.operations.push(name); return Promise.resolve(); };
    window.__VARNEL_DESKTOP__ = {windowControls: {minimize: record('minimize'),
        toggleMaximize: record('toggleMaximize'), close: record('close')}};
  )js");
  // The clicks go in an order different from the buttons' order, so the recorded list shows each
  // button called its own operation.
  for (const char* action : {"close", "minimize", "toggleMaximize"}) {
    click(js(std::string("return center($('[data-action=") + action + "]'));"));
  }
  ASSERT_TRUE(holds("window.operations.length === 3"));
  EXPECT_EQ(js("return window.operations;"), json({"close", "minimize", "toggleMaximize"}));
}

TEST_F(StartPageTest, TheColumnsFollowTheContentWidth) {
  list_ = {{"servers", {server("https://a.example", "A")}}, {"current", nullptr}};
  start();
  GtkWindow* window = window_->native();
  // Content width paired with the widths of [connect view, servers view]. At 640 the servers view
  // is 592, 48 less than the content. From 908 up it stays at 860, while the connect view stays
  // 540 throughout.
  const std::pair<int, json> cases[] = {
      {640, {540, 592}},
      {908, {540, 860}},
      {1280, {540, 860}},
  };
  for (const auto& [width, columns] : cases) {
    gtk_window_resize(window, width, 700);
    // The resize reaches the page asynchronously, so the check waits until the content has the new
    // width.
    ASSERT_TRUE(holds("$('.content').clientWidth === " + std::to_string(width))) << width;
    // Each view is shown by hand in turn so that both can be measured at the same width.
    EXPECT_EQ(js(R"js(
      const widths = [];
      for (const view of ['#connect-view', '#servers-view']) {
        $('#connect-view').hidden = view !== '#connect-view';
        $('#servers-view').hidden = view !== '#servers-view';
        widths.push($(view).getBoundingClientRect().width);
      }
      return widths;)js"),
              columns)
        << width;
  }
}

TEST_F(StartPageTest, TheRemoveQuestionOverlapsNothingInTheNarrowestWindow) {
  const std::string long_title =
      "A photography community with a rather long name that does not fit";
  list_ = {{"servers",
            {server("https://photos.example.org", long_title),
             server("https://people.example.org", long_title),
             server("https://down.example.org", long_title)}},
           {"current", "https://photos.example.org"}};
  // Long texts in every row: a title, a long display name and username, a signed-out row and an
  // unreachable one.
  const std::map<std::string, json> details = {
      {"https://photos.example.org", {{"reachable", true}, {"image", nullptr}, {"user", nullptr}}},
      {"https://people.example.org",
       {{"reachable", true},
        {"image", nullptr},
        {"user",
         {{"displayName", "Somebody with a long display name"},
          {"username", "a_person_with_a_very_long_username_indeed"},
          {"avatar", nullptr}}}}},
      {"https://down.example.org", {{"reachable", false}, {"image", nullptr}, {"user", nullptr}}},
  };
  // Details are answered at once, so the rows are complete before anything is measured.
  auto_reply_ = [&](const Invocation& call) -> std::optional<json> {
    if (call.command != "server_details") {
      return std::nullopt;
    }
    return details.at(call.args.value("origin", ""));
  };
  start();
  // 640 wide is the narrowest width used.
  gtk_window_resize(window_->native(), 640, 700);
  ASSERT_TRUE(
      holds("innerWidth === 640 && $$('.row').length === 3 && "
            "$$('.who-placeholder').length === 0"));
  // Waiting for fonts fixes the text widths. Clicking every remove button puts a question in all
  // three rows at once.
  js("await document.fonts.ready; $$('.row .icon-btn').forEach((button) => button.click());");
  ASSERT_TRUE(holds("$$('.confirm').length === 3"));

  // What each part of a row paints (texts, icons, the avatar, buttons), cut to the boxes
  // that clip it; no two parts may paint over each other or leave the row.
  const json overlaps = js(R"js(
    const cut = (box, node, row) => {
      let { left, top, right, bottom } = box;
      for (let at = node.parentElement; at && at !== row; at = at.parentElement) {
        if (getComputedStyle(at).overflowX !== 'visible') {
          const clip = at.getBoundingClientRect();
          left = Math.max(left, clip.left);
          top = Math.max(top, clip.top);
          right = Math.min(right, clip.right);
          bottom = Math.min(bottom, clip.bottom);
        }
      }
      return { left, top, right, bottom };
    };
    const meet = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 &&
        Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
    const found = [];
    $$('.row').forEach((row, index) => {
      const painted = [];
      for (const part of row.children) {
        const walker = document.createTreeWalker(part, NodeFilter.SHOW_TEXT);
        for (let text = walker.nextNode(); text; text = walker.nextNode()) {
          if (text.textContent.trim() === '') {
            continue;
          }
          const range = document.createRange();
          range.selectNodeContents(text);
          painted.push([part, text.textContent, cut(range.getBoundingClientRect(), text, row)]);
        }
        for (const element of part.querySelectorAll('svg, .avatar, button')) {
          painted.push([part, `${element.tagName} ${element.getAttribute('class') ?? ''}`,
                        cut(element.getBoundingClientRect(), element, row)]);
        }
      }
      const bounds = row.getBoundingClientRect();
      for (const [part, what, box] of painted) {
        if (box.right > box.left && (box.left < bounds.left - 0.5 ||
                                     box.right > bounds.right + 0.5)) {
          found.push([index, what, 'outside the row']);
        }
      }
      painted.forEach(([partA, whatA, boxA], at) => {
        for (const [partB, whatB, boxB] of painted.slice(at + 1)) {
          if (partA !== partB && meet(boxA, boxB)) {
            found.push([index, whatA, whatB]);
          }
        }
      });
    });
    return found;)js");
  EXPECT_EQ(overlaps, json::array());
  // The long texts are cut with an ellipsis on one line.
  EXPECT_EQ(js(R"js(
    return ['.name > span', '.host', '.who-none', '.who-name', '.who-handle', '.who-error']
        .map((selector) => {
          const element = $(selector);
          const style = getComputedStyle(element);
          return [selector, style.textOverflow, style.whiteSpace,
                  element.scrollWidth > element.clientWidth];
        });)js"),
            json::parse(R"([[".name > span", "ellipsis", "nowrap", true],
                            [".host", "ellipsis", "nowrap", true],
                            [".who-none", "ellipsis", "nowrap", true],
                            [".who-name", "ellipsis", "nowrap", true],
                            [".who-handle", "ellipsis", "nowrap", true],
                            [".who-error", "ellipsis", "nowrap", true]])"));
}

// --- Screenshots ----------------------------------------------------------------------

// Not a check: only the start_page_screenshots program, which scripts/screenshots builds and
// runs, has it. It writes what a person sees, both views (and the servers view with two
// removals being confirmed) in both colour schemes at the window's first and smallest
// sizes, into the current folder.
#ifdef VARNEL_SCREENSHOTS
TEST_F(StartPageTest, Screenshots) {
  // An SVG gradient written as a data URL, with "#" escaped as %23 so the URL stays whole.
  const std::string cover =
      "data:image/svg+xml," +
      std::string(R"svg(<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 600 200'>)svg"
                  R"svg(<defs><linearGradient id='g' x2='1' y2='1'>)svg"
                  R"svg(<stop offset='0' stop-color='%2302a2f3'/>)svg"
                  R"svg(<stop offset='1' stop-color='%237c3aed'/></linearGradient></defs>)svg"
                  R"svg(<rect width='600' height='200' fill='url(%23g)'/></svg>)svg");
  const std::string face =
      "data:image/svg+xml," +
      std::string(R"svg(<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 32 32'>)svg"
                  R"svg(<rect width='32' height='32' fill='%23f59e0b'/>)svg"
                  R"svg(<circle cx='16' cy='13' r='6' fill='%23fff7ed'/>)svg"
                  R"svg(<circle cx='16' cy='30' r='11' fill='%23fff7ed'/></svg>)svg");
  // Five servers. One of them, slow.example, has no entry in the details map below.
  list_ = {{"servers",
            {server("https://varnel.net", "Varnel"),
             server("https://photos.example.org",
                    "A photography community with a rather long name that does not fit"),
             server("https://quiet.example:8443", ""), server("https://down.example", "Down"),
             server("https://slow.example", "Still asking")}},
           {"current", "https://varnel.net"}};
  const std::map<std::string, json> details = {
      {"https://varnel.net",
       {{"reachable", true},
        {"image", cover},
        {"user", {{"displayName", "Jean-Luc Picard"}, {"username", "picard"}, {"avatar", face}}}}},
      {"https://photos.example.org",
       {{"reachable", true},
        {"image", nullptr},
        {"user",
         {{"displayName", ""},
          {"username", "a_person_with_a_very_long_username_indeed"},
          {"avatar", nullptr}}}}},
      {"https://quiet.example:8443", {{"reachable", true}, {"image", nullptr}, {"user", nullptr}}},
      {"https://down.example", {{"reachable", false}, {"image", nullptr}, {"user", nullptr}}},
  };
  // Details for a known origin are answered at once. slow.example gets nullopt, so its call stays
  // open and its row keeps the placeholder. That is why each servers shot waits for exactly one
  // placeholder.
  auto_reply_ = [&](const Invocation& call) -> std::optional<json> {
    if (call.command == "server_details") {
      const auto found = details.find(call.args.value("origin", ""));
      if (found != details.end()) {
        return found->second;
      }
    } else if (call.command == "preview_server") {
      return preview_info("varnel.net", "Varnel",
                          "The original server of the network, run by the team that makes "
                          "Varnel. Open to everyone who wants to join the conversation, "
                          "wherever they are.",
                          cover);
    }
    return std::nullopt;
  };
  start();
  GtkWindow* window = window_->native();
  // A shot is taken only after fonts, images and every animation have finished, plus 100 ms.
  const std::string settled = R"js(
    await document.fonts.ready;
    await until(() => $$('img').every((img) => img.complete));
    await Promise.all(document.getAnimations().map((animation) => animation.finished));
    await sleep(100);)js";
  for (const char* mode : {"light", "dark"}) {
    // The click sits inside the polled condition, so the theme advances until the wanted mode is
    // reached. From automatic, "light" takes one click and "dark" one more.
    ASSERT_TRUE(
        holds(std::string("($('#theme').click(), document.documentElement.dataset.mode === '") +
              mode + "')"));
    for (const auto& [width, height] : {std::pair{1280, 860}, std::pair{640, 600}}) {
      gtk_window_resize(window, width, height);
      ASSERT_TRUE(holds("innerWidth === " + std::to_string(width) +
                        " && innerHeight === " + std::to_string(height)));
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      // "confirm" uses a fragment the router does not know, which shows the servers view rebuilt.
      // Then the remove buttons of rows 1 and 2 are clicked.
      const std::pair<const char*, const char*> views[] = {
          {"servers",
           "location.hash = ''; await until(() => shown($('#servers-view')) && "
           "$$('.who-placeholder').length === 1);"},
          {"connect",
           "location.hash = 'add'; await until(() => shown($('#connect-view')));"
           "setText('varnel.net'); await until(() => !card.hidden);"},
          // Any other fragment shows the servers view, built anew.
          {"confirm",
           "location.hash = 'confirm'; await until(() => shown($('#servers-view')) && "
           "$$('.who-placeholder').length === 1);"
           "[1, 2].forEach((row) => $$('.row')[row].querySelector('.icon-btn').click());"},
      };
      for (const auto& [name, show] : views) {
        js(std::string(show) + settled);
        const std::string file = std::string(name) + "-" + mode + "-" + size;
        snapshot(file + ".png");
        // Where the window is too short for the view, its end too.
        if (js("return $('.content').scrollHeight > $('.content').clientHeight;") == true) {
          js("$('.content').scrollTop = $('.content').scrollHeight; await sleep(100);");
          snapshot(file + "-end.png");
          js("$('.content').scrollTop = 0;");
        }
      }
    }
  }
}

#endif  // VARNEL_SCREENSHOTS

}  // namespace
