#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace varnel::platform {

struct AppCore;

// The main document of a view did not load.
struct LoadFailure {
  std::string url;
  std::string reason;
  // The page's engine process ended, rather than a load failing.
  bool stopped = false;
};

struct DownloadEvent {
  enum class Kind { kRequested, kFinished };
  Kind kind;
  std::string url;
};

// What a web view is built with.
struct WebViewSpec {
  std::string label;
  std::string url;
  // Runs at the start of every document of the main frame, before its own scripts.
  std::string initialization_script;
  bool auto_resize = true;
  // A page asked for a new window at a URL; the engine opens none.
  std::function<void(const std::string& url)> on_new_window;
  // Every download event; false cancels a requested download.
  std::function<bool(const DownloadEvent&)> on_download;
  // The main document failed to load: a network or TLS error, a status of
  // 500 or more, a sign-in the user cancelled, or no answer in time while
  // the view shows no document (the load is then stopped). Not for loads
  // replaced by another, turned into downloads or refused by the view's own
  // policy, nor for frames and subresources. Also when the engine process
  // ended while the view was hidden, or again soon after the view on screen
  // was loaded anew for the last end (`stopped`). Runs from the loop, after
  // the engine's handler has returned. Without it, a view whose process ended
  // is always loaded anew.
  std::function<void(const LoadFailure&)> on_load_failed;
};

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool secure = false;
  bool http_only = false;
};

// A web view under a label in a window. Operations carry themselves to the
// GUI thread and wait there when called from another thread; they fail once
// the view is closed.
class WebView {
 public:
  struct Native;

  WebView(std::weak_ptr<AppCore> core, std::string label, std::string window_label);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  const std::string& label() const { return label_; }
  const std::string& window_label() const { return window_label_; }

  Result<void> show() const;
  Result<void> hide() const;
  Result<void> focus() const;
  Result<void> reload() const;
  Result<void> close() const;
  Result<void> navigate(std::string url) const;
  // The URL the view shows or is loading.
  Result<std::string> url() const;
  // The URL of the main frame's committed document (changes of its fragment
  // included) once its load has finished; empty while a load is under way
  // and when no document is shown.
  Result<std::string> loaded_url() const;
  // Runs a script in the main frame's document; its outcome is not awaited.
  Result<void> evaluate(std::string script) const;
  // The cookies the engine would send to `url`. Waits for the engine, so it
  // must be called from another thread than the GUI thread.
  Result<std::vector<Cookie>> cookies(std::string url) const;

  // GUI thread only; null once the view is closed.
  WebKitWebView* native() const;
  Native& parts() const { return *native_; }

 private:
  std::weak_ptr<AppCore> core_;
  const std::string label_;
  const std::string window_label_;
  std::unique_ptr<Native> native_;
};

}  // namespace varnel::platform
