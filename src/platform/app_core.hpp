#pragma once

// The application's shared core, seen by the shell's own files only.

#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>

#include "platform/app.hpp"
#include "platform/gobject.hpp"
#include "platform/gui_call.hpp"
#include "platform/runtime.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GtkOverlay GtkOverlay;
typedef struct _GtkWidget GtkWidget;
typedef struct _GdkEventButton GdkEventButton;

namespace varnel::platform {

inline constexpr std::string_view kWindowClosed = "the window is closed";
inline constexpr std::string_view kWebViewClosed = "the web view is closed";

// Closures waiting for the GUI thread. Each post adds one idle source that
// runs the oldest closure; when the loop has ended the queue is emptied and
// further posts are refused.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  Result<void> post(std::function<void()> closure);
  void run_one();
  // Refuses further posts and runs nothing more; what is queued stays until
  // close(), so that its captures are not destroyed inside a signal handler.
  void refuse();
  // Refuses further posts and drops what is queued.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  // A task may hold the app last; the engine context still goes on the GUI
  // thread.
  ~AppCore();

  Context context;
  std::thread::id gui_thread;

  std::mutex registry_mutex;
  std::map<std::type_index, std::shared_ptr<void>> registry;

  mutable std::mutex views_mutex;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<WebView>, std::less<>> webviews;

  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>();
  Runtime runtime;

  std::shared_ptr<Opener> opener;
  CommandHandler command_handler;
  MenuEventHandler menu_handler;
  WindowEventHandler window_handler;
  SetupStep setup;
  std::function<void(const App&, RunEvent)> on_run_event;

  // One engine context for every view: one cookie store, one scheme handler.
  GPtr<WebKitWebContext> web_context;

  // GUI thread only.
  bool started = false;
  bool quit = false;
  bool in_main_loop = false;
  bool finished = false;
  int exit_status = 0;

  App handle() { return App(shared_from_this()); }
  bool on_gui_thread() const { return std::this_thread::get_id() == gui_thread; }

  void forget_window(const std::string& label, const Window* window);
  void forget_webview(const std::string& label, const WebView* view);
  void window_event(const WindowEvent& event);
  void request_exit();
};

// The engine context with the app scheme and persistent data; set up by build.
Result<void> make_web_context(AppCore& core);

// Builders of the native parts, on the GUI thread.
Result<std::shared_ptr<Window>> make_window(AppCore& core, const WindowRecord& record);
Result<std::shared_ptr<WebView>> make_webview(AppCore& core, const Window& window, WebViewSpec spec,
                                              LogicalPosition position, LogicalSize size);

// The stack that holds a window's web views.
GtkOverlay* window_overlay(const Window& window);
// Remembers a button press inside a window, for start_dragging, and forgets
// it at the release of its button.
void record_button_press(GtkWidget* child, const GdkEventButton* event);
void record_button_release(GtkWidget* child, const GdkEventButton* event);

// Runs `step` on the GUI thread with a window's or web view's native parts,
// unless the app or the object is gone by then (`gone` is the object's flag).
template <class T, class Native, class F>
Result<T> with_live_native(const std::weak_ptr<AppCore>& weak, Native* native, bool Native::*gone,
                           std::string_view gone_text, F step) {
  auto core = weak.lock();
  if (!core) {
    return fail(std::string(gone_text));
  }
  return call_on_gui<T>(core->handle(), [native, gone, gone_text, step]() -> Result<T> {
    if (native->*gone) {
      return fail(std::string(gone_text));
    }
    return step(*native);
  });
}

}  // namespace varnel::platform
