/*
 * Runs the GTK application. A Dispatcher queues closures from any thread and runs them one at a
 * time on the GTK main loop through idle sources. AppCore keeps the windows and web views and
 * handles exit. App is a shared handle over AppCore, and Builder fills a new AppCore. The order is
 * Builder::build, then App::run, which posts the start-up step, enters gtk_main and ends in
 * finish. request_exit closes the dispatcher in two stages, so queued work never runs after quit.
 */
#include "platform/app.hpp"

#include <cxxabi.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>
#include <utility>
#include <vector>

#include "platform/app_core.hpp"
#include "platform/gui_release.hpp"
#include "platform/store.hpp"

namespace varnel::platform {

// std::endl flushes the message before abort ends the process without unwinding.
void stop(std::string_view message) {
  std::cerr << message << std::endl;
  std::abort();
}

std::string not_found_message(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string not_allowed_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string unanswered_message(std::string_view command) {
  return "Command " + std::string(command) + " ended without an answer";
}

std::string argument_message(std::string_view command, std::string_view key,
                             std::string_view expected) {
  return "Command " + std::string(command) + " needs the argument " + std::string(key) + " as " +
         std::string(expected);
}

// Fails with the command, the key and the expected type when the key is missing or not a string; a
// number is not converted.
Result<std::string> string_argument(const Invocation& invocation, std::string_view key) {
  const auto found = invocation.args.find(key);
  if (found == invocation.args.end() || !found->is_string()) {
    return fail(argument_message(invocation.command, key, "a string"));
  }
  return found->get<std::string>();
}

Result<double> number_argument(const Invocation& invocation, std::string_view key) {
  const auto found = invocation.args.find(key);
  if (found == invocation.args.end() || !found->is_number()) {
    return fail(argument_message(invocation.command, key, "a number"));
  }
  return found->get<double>();
}

// Dispatcher

Result<void> Dispatcher::post(std::function<void()> closure) {
  {
    // The closed check and the push share the lock that close takes, so a closure is never queued
    // after close has swapped out the queue.
    std::lock_guard lock(mutex_);
    if (closed_) {
      return fail(std::string(kLoopEnded));
    }
    queue_.push_back(std::move(closure));
  }
  // The source holds the dispatcher, so a late source still finds it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<Dispatcher>*>(data))->run_one();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Dispatcher>(shared_from_this()),
      [](gpointer data) { delete static_cast<std::shared_ptr<Dispatcher>*>(data); });
  return {};
}

// Each post adds one idle source and each source runs one closure, so the queue is drained in
// order. The closure runs outside the lock, so it may post or close. After refuse or close,
// nothing runs.
void Dispatcher::run_one() {
  std::function<void()> closure;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.empty()) {
      return;
    }
    closure = std::move(queue_.front());
    queue_.pop_front();
  }
  closure();
}

// Only stops the dispatcher and keeps the queued closures, so their captures are not destroyed
// here; posts fail from now on.
void Dispatcher::refuse() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void Dispatcher::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // The captures go here, outside the lock: a capture's destructor may post.
  dropped.clear();
}

bool Dispatcher::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// AppCore

AppCore::~AppCore() {
  // When the last owner goes on a worker thread, the web context is handed to release_on_gui
  // instead of being freed here.
  if (web_context && !on_gui_thread()) {
    release_on_gui(std::make_unique<GPtr<WebKitWebContext>>(std::move(web_context)), gui_thread);
  }
}

namespace {

// Drops a window's or view's last owner from an idle callback: they are
// forgotten from inside their own destroy signal, which must not free them.
template <class T>
void release_later(std::shared_ptr<T> object) {
  if (!object) {
    return;
  }
  // The callback does nothing; the shared_ptr is deleted by the destroy notify after the source
  // has run, which is outside the destroy signal.
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
      new std::shared_ptr<T>(std::move(object)),
      [](gpointer data) { delete static_cast<std::shared_ptr<T>*>(data); });
}

}  // namespace

void AppCore::forget_window(const std::string& label, const Window* window) {
  const std::string name = label;
  std::shared_ptr<Window> removed;
  bool last = false;
  {
    std::lock_guard lock(views_mutex);
    // Erases only when the map still holds this very window, so a newer window with the same label
    // is left alone.
    if (auto found = windows.find(name); found != windows.end() && found->second.get() == window) {
      removed = std::move(found->second);
      windows.erase(found);
    }
    // Read under the same lock as the erase; closing the last window ends the application.
    last = windows.empty();
  }
  release_later(std::move(removed));
  window_event(WindowEvent{name, WindowEventKind::kDestroyed});
  if (last) {
    request_exit();
  }
}

void AppCore::forget_webview(const std::string& label, const WebView* view) {
  std::shared_ptr<WebView> removed;
  {
    std::lock_guard lock(views_mutex);
    // The same identity check as forget_window, but a view that goes away sends no event and never
    // ends the application.
    if (auto found = webviews.find(label); found != webviews.end() && found->second.get() == view) {
      removed = std::move(found->second);
      webviews.erase(found);
    }
  }
  release_later(std::move(removed));
}

void AppCore::window_event(const WindowEvent& event) {
  if (window_handler) {
    window_handler(handle(), event);
  }
}

void AppCore::request_exit() {
  // From a worker thread the request is posted to the GUI thread; if the dispatcher is already
  // closed, the post fails and the request is dropped.
  if (!on_gui_thread()) {
    auto self = shared_from_this();
    (void)dispatcher->post([self] { self->request_exit(); });
    return;
  }
  quit = true;
  // Work still queued in this turn of the loop would find the windows gone:
  // from here on steps are refused and none runs. The queued ones are dropped
  // in a later turn, or when the loop has ended, not here: this may run
  // inside the window's destroy signal.
  dispatcher->refuse();
  // The idle source holds its own shared_ptr to the dispatcher, which its destroy notify deletes.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<Dispatcher>*>(data))->close();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Dispatcher>(dispatcher),
      [](gpointer data) { delete static_cast<std::shared_ptr<Dispatcher>*>(data); });
  // If exit is requested before run enters the loop, the quit flag set above makes run skip
  // gtk_main entirely.
  if (in_main_loop) {
    gtk_main_quit();
    in_main_loop = false;
  }
}

// App

std::string App::unregistered_message(const std::type_info& type) {
  int status = 0;
  // The demangled name is allocated with malloc and freed below; if demangling fails, the mangled
  // name is used.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return "state " + name + " was used before it was registered";
}

std::shared_ptr<void> App::find_state(std::type_index type) const {
  std::lock_guard lock(core_->registry_mutex);
  const auto found = core_->registry.find(type);
  return found == core_->registry.end() ? nullptr : found->second;
}

bool App::put_state(std::type_index type, std::shared_ptr<void> state) const {
  std::lock_guard lock(core_->registry_mutex);
  // emplace leaves an existing entry untouched and returns false, so each type's state can be
  // registered only once.
  return core_->registry.emplace(type, std::move(state)).second;
}

const Context& App::context() const {
  return core_->context;
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(core_->views_mutex);
  const auto found = core_->windows.find(label);
  return found == core_->windows.end() ? nullptr : found->second;
}

std::shared_ptr<WebView> App::webview(std::string_view label) const {
  std::lock_guard lock(core_->views_mutex);
  const auto found = core_->webviews.find(label);
  return found == core_->webviews.end() ? nullptr : found->second;
}

Result<std::shared_ptr<Window>> App::create_window(const WindowRecord& record) const {
  // The lambda captures the core pointer and the record by value, so both stay valid until the GUI
  // thread runs it.
  auto core = core_;
  return call_on_gui<std::shared_ptr<Window>>(
      *this, [core, record]() -> Result<std::shared_ptr<Window>> {
        if (core->finished) {
          return fail(std::string(kLoopEnded));
        }
        if (!core->web_context) {
          return fail("the application has no display");
        }
        if (App(core).window(record.label)) {
          return fail("a window labelled " + record.label + " exists already");
        }
        return make_window(*core, record);
      });
}

Result<void> App::post(std::function<void()> closure) const {
  return core_->dispatcher->post(std::move(closure));
}

bool App::on_gui_thread() const {
  return core_->on_gui_thread();
}

WeakApp App::weak() const {
  WeakApp weak;
  weak.core_ = core_;
  return weak;
}

std::optional<App> WeakApp::lock() const {
  std::shared_ptr<AppCore> core = core_.lock();
  if (!core) {
    return std::nullopt;
  }
  return App(std::move(core));
}

void App::spawn(std::function<void()> task) const {
  core_->runtime.spawn(std::move(task));
}

Opener& App::opener() const {
  return *core_->opener;
}

void App::exit() const {
  core_->request_exit();
}

void App::start(std::function<void(const App&, RunEvent)> on_run_event) const {
  AppCore& core = *core_;
  // A second call does nothing, so the start-up step is posted at most once.
  if (core.started) {
    return;
  }
  core.started = true;
  core.on_run_event = std::move(on_run_event);
  auto self = core_;
  (void)core.dispatcher->post([self] {
    App app(self);
    for (const WindowRecord& record : self->context.windows) {
      if (record.create_at_start) {
        if (auto made = make_window(*self, record); !made) {
          std::cerr << "cannot create the window " << record.label << ": " << made.error() << "\n";
        }
      }
    }
    if (self->on_run_event) {
      self->on_run_event(app, RunEvent::kReady);
    }
    if (self->setup) {
      if (Result<void> done = self->setup(app); !done) {
        std::cerr << "Failed to setup app: " << done.error() << "\n";
        // A failed setup sets the exit status to 1, which finish returns.
        self->exit_status = 1;
        self->request_exit();
      }
    }
  });
}

bool App::running() const {
  return !core_->quit;
}

int App::finish() const {
  AppCore& core = *core_;
  // A second call returns the stored status and does not repeat the shutdown.
  if (core.finished) {
    return core.exit_status;
  }
  core.finished = true;
  core.quit = true;
  core.dispatcher->close();
  if (core.on_run_event) {
    core.on_run_event(*this, RunEvent::kExit);
  }
  // Windows are copied out under the lock and destroyed after it is released, because a destroyed
  // window is removed through forget_window, which takes views_mutex.
  std::vector<std::shared_ptr<Window>> left;
  {
    std::lock_guard lock(core.views_mutex);
    for (auto& [label, window] : core.windows) {
      left.push_back(window);
    }
  }
  for (const auto& window : left) {
    if (GtkWindow* native = window->native()) {
      gtk_widget_destroy(GTK_WIDGET(native));
    }
  }
  // Let the engine see the views go before the context does.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  return core.exit_status;
}

int App::run(std::function<void(const App&, RunEvent)> on_run_event) const {
  start(std::move(on_run_event));
  // If exit was requested before this point, gtk_main is never entered.
  if (!core_->quit) {
    core_->in_main_loop = true;
    gtk_main();
    core_->in_main_loop = false;
  }
  return finish();
}

// Builder

Builder::Builder() : opener_(std::make_shared<SystemOpener>()) {}

Builder& Builder::on_command(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::on_menu_event(MenuEventHandler handler) {
  menu_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

Builder& Builder::store_service() {
  store_ = true;
  return *this;
}

Builder& Builder::opener_service(std::shared_ptr<Opener> opener) {
  opener_ = std::move(opener);
  return *this;
}

std::shared_ptr<AppCore> Builder::make_core(Context context) {
  // The calling thread becomes the GUI thread that on_gui_thread compares against, so run should
  // later be called from this same thread.
  auto core = std::make_shared<AppCore>();
  core->gui_thread = std::this_thread::get_id();
  core->context = std::move(context);
  core->opener = opener_;
  core->command_handler = command_handler_;
  core->menu_handler = menu_handler_;
  core->window_handler = window_handler_;
  core->setup = setup_;
  if (store_) {
    // StoreService is built from the context's identifier and registered under its own type, so a
    // later put_state for that type returns false.
    core->registry.emplace(typeid(StoreService),
                           std::make_shared<StoreService>(core->context.identifier));
  }
  return core;
}

App Builder::build_headless(Context context) {
  // There is no GTK initialisation and no web context, so create_window fails with "the
  // application has no display".
  return App(make_core(std::move(context)));
}

Result<App> Builder::build(Context context) {
  // gtk_init_check reports a missing display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("cannot open the display");
  }
  auto core = make_core(std::move(context));
  if (Result<void> made = make_web_context(*core); !made) {
    return fail(made.error());
  }
  return App(core);
}

}  // namespace varnel::platform
