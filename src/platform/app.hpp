#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "platform/context.hpp"
#include "platform/opener.hpp"
#include "platform/stop.hpp"
#include "util/result.hpp"

namespace varnel::platform {

class Window;
class WebView;
struct AppCore;

enum class RunEvent { kReady, kExit };

// kHomeRequested: the user pressed the home key, Alt+Home (or the keypad's
// Home), in the window. The shell takes that key before any page sees it, so
// no page can swallow it or make it up.
enum class WindowEventKind { kCloseRequested, kDestroyed, kHomeRequested };

struct WindowEvent {
  std::string window_label;
  WindowEventKind kind;
};

struct MenuEvent {
  std::string id;
};

// The shell's texts for calls it refuses itself.
std::string not_found_message(std::string_view command);
std::string not_allowed_message(std::string_view command);
std::string unanswered_message(std::string_view command);
// A missing argument, or one of another JSON type than `expected`.
std::string argument_message(std::string_view command, std::string_view key,
                             std::string_view expected);

class App;

// A handle that does not keep the application alive, for tasks that outlast it.
class WeakApp {
 public:
  // The application, while anything else still holds it.
  std::optional<App> lock() const;

 private:
  friend class App;
  std::weak_ptr<AppCore> core_;
};

// The running application. Copies are cheap and refer to the same application;
// every member may be used from any thread unless it says otherwise.
class App {
 public:
  // Registers shared state once per type; false when the type is registered.
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return put_state(typeid(T), std::move(state));
  }

  // The registered state; stops the program when there is none.
  template <class T>
  std::shared_ptr<T> state() const {
    std::shared_ptr<void> found = find_state(typeid(T));
    if (!found) {
      stop(unregistered_message(typeid(T)));
    }
    return std::static_pointer_cast<T>(found);
  }

  // The registered state, or the message that it is not registered.
  template <class T>
  Result<std::shared_ptr<T>> try_state() const {
    std::shared_ptr<void> found = find_state(typeid(T));
    if (!found) {
      return fail(unregistered_message(typeid(T)));
    }
    return std::static_pointer_cast<T>(found);
  }

  const Context& context() const;

  // Windows and web views by label; null when there is none.
  std::shared_ptr<Window> window(std::string_view label) const;
  std::shared_ptr<WebView> webview(std::string_view label) const;

  // Builds a window from a record, without content.
  Result<std::shared_ptr<Window>> create_window(const WindowRecord& record) const;

  // Runs `closure` later on the GUI thread. Refused once the event loop has
  // ended; a closure still queued then is dropped unrun, and so are its
  // captures (a promise among them breaks).
  Result<void> post(std::function<void()> closure) const;

  bool on_gui_thread() const;

  // A detached task on the async run time.
  void spawn(std::function<void()> task) const;

  // The opener service; GUI thread only.
  Opener& opener() const;

  // Ends the event loop.
  void exit() const;

  // Runs the event loop on the calling thread, which built the application,
  // until it ends; returns the exit status.
  int run(std::function<void(const App&, RunEvent)> on_run_event) const;

  // The steps of run for callers that drive the loop themselves (tests):
  // start queues the ready work, running says whether the loop should go on,
  // finish ends the application.
  void start(std::function<void(const App&, RunEvent)> on_run_event) const;
  bool running() const;
  int finish() const;

  std::shared_ptr<AppCore> core() const { return core_; }
  WeakApp weak() const;

 private:
  friend class Builder;
  friend class WeakApp;
  friend struct AppCore;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  static std::string unregistered_message(const std::type_info& type);
  std::shared_ptr<void> find_state(std::type_index type) const;
  bool put_state(std::type_index type, std::shared_ptr<void> state) const;

  std::shared_ptr<AppCore> core_;
};

// Answers one page call exactly once, from any thread. Dropping it
// unanswered rejects the call.
class Responder {
 public:
  struct Channel;

  Responder();
  explicit Responder(std::unique_ptr<Channel> channel);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();

  // The reply, as JSON text.
  void resolve(std::string json_text);
  // The rejection: the page's promise rejects with exactly this string.
  void reject(std::string message);

  bool answered() const { return channel_ == nullptr; }

 private:
  void answer(bool ok, std::string text);
  std::unique_ptr<Channel> channel_;
};

// A page call that passed the permission check.
struct Invocation {
  App app;
  std::string command;
  nlohmann::json args;  // always an object
  Responder responder;
  std::string webview_label;
  std::string window_label;
};

// The arguments of a call by key, or the shell's argument message.
Result<std::string> string_argument(const Invocation& invocation, std::string_view key);
// Any JSON number, integer or fraction.
Result<double> number_argument(const Invocation& invocation, std::string_view key);

// Called on the GUI thread; true when it has answered or will answer. An
// unhandled call is rejected with the not-found text.
using CommandHandler = std::function<bool(Invocation& invocation)>;
using MenuEventHandler = std::function<void(const App&, const MenuEvent&)>;
using WindowEventHandler = std::function<void(const App&, const WindowEvent&)>;
using SetupStep = std::function<Result<void>(const App&)>;

class Builder {
 public:
  Builder();

  Builder& on_command(CommandHandler handler);
  // Called on the GUI thread once per activation of a menu entry.
  Builder& on_menu_event(MenuEventHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupStep step);

  // The key-value store service, registered as state (StoreService).
  Builder& store_service();
  // The opener service; replaces an earlier one.
  Builder& opener_service(std::shared_ptr<Opener> opener);

  // Opens the display and makes the web context. Call on the thread that will
  // run the loop.
  Result<App> build(Context context);

  // An application without display or web context: registry, services and
  // run time only (for code that needs no window, and its tests).
  App build_headless(Context context);

 private:
  std::shared_ptr<AppCore> make_core(Context context);

  CommandHandler command_handler_;
  MenuEventHandler menu_handler_;
  WindowEventHandler window_handler_;
  SetupStep setup_;
  bool store_ = false;
  std::shared_ptr<Opener> opener_;
};

}  // namespace varnel::platform
