#pragma once

// Drives the real GTK loop and WebKit views inside a test process.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/opener.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkMenu GtkMenu;
typedef struct _GtkWidget GtkWidget;

namespace gui_test {

// A fresh HOME and XDG_DATA_HOME for one test, and no XDG_CACHE_HOME; the
// program's data and cache land there.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_home() const { return root_ / "share"; }
  std::filesystem::path cache_home() const { return root_ / ".cache"; }

 private:
  std::filesystem::path root_;
};

// Runs the GTK loop until `done` holds. The deadline only keeps a broken
// test from hanging; false means the condition never held.
bool pump_until(const std::function<bool()>& done,
                std::chrono::seconds deadline = std::chrono::seconds(60));

// Runs the loop a little, for events already on their way.
void pump_pending();

// Runs the body of an async JavaScript function in the view's main frame and
// gives back its result through JSON. A thrown error comes back as
// {"js_error": message}.
nlohmann::json run_js(WebKitWebView* view, const std::string& body);

// True once the view has committed `url` and finished loading it.
bool wait_loaded(WebKitWebView* view, const std::string& url);

// Captured standard error without the warnings of GLib's log that the
// accessibility bridge and engine processes started meanwhile write to it.
std::string program_errors(const std::string& captured);

// A press and release of a key with modifiers (a GdkModifierType) held, as
// GTK hands them to the window of `widget`: the window's own handlers first,
// then its focused widget.
void press_key(GtkWidget* widget, unsigned keyval, unsigned modifiers = 0);

// Every menu GTK holds, or only those on screen (each sits in a pop-up window
// of its own).
std::vector<GtkMenu*> menus(bool shown_only);

// The entries of a menu, in order.
std::vector<GtkWidget*> menu_entries(GtkMenu* menu);

// Watches a view's navigation decisions: every URL the engine asks about,
// and those the shell let through. The view must outlive the watch.
class PolicyWatch {
 public:
  explicit PolicyWatch(WebKitWebView* view);
  ~PolicyWatch();
  PolicyWatch(const PolicyWatch&) = delete;
  PolicyWatch& operator=(const PolicyWatch&) = delete;

  bool asked(const std::string& url) const;
  bool passed(const std::string& url) const;

 private:
  static std::string url_of(void* decision);

  WebKitWebView* view_;
  unsigned long hook_ = 0;
  unsigned long handler_ = 0;
  std::vector<std::string> asked_;
  std::vector<std::string> passed_;
};

// Counts the saves of the store file "servers.json" in a directory. Each
// save writes a temporary file of its own name first; the renames into place
// all carry one name, and a kernel may merge those events.
class SaveWatch {
 public:
  explicit SaveWatch(const std::filesystem::path& dir);
  ~SaveWatch();
  SaveWatch(const SaveWatch&) = delete;
  SaveWatch& operator=(const SaveWatch&) = delete;

  // Saves since the last call.
  int take();

 private:
  int fd_;
  int count_ = 0;
};

// Counts the loads a view starts from now on.
class LoadCount {
 public:
  explicit LoadCount(WebKitWebView* view);
  ~LoadCount();
  LoadCount(const LoadCount&) = delete;
  LoadCount& operator=(const LoadCount&) = delete;

  int started = 0;

 private:
  WebKitWebView* view_;
  unsigned long handler_ = 0;
};

// An opener that records the URLs it is handed and opens nothing.
class RecordingOpener : public varnel::platform::Opener {
 public:
  void open_url(std::string url, Done done) override;
  std::vector<std::string> urls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

}  // namespace gui_test
