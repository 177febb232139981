#pragma once

// What the web view's own files share (webview.cpp, webview_build.cpp,
// bridge.cpp): a view's native parts, the keys under which its engine object
// carries them and its label, and the download hand-off from the web context.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/gobject.hpp"
#include "platform/page_policy.hpp"
#include "platform/webview.hpp"

namespace varnel::platform {

// The view's native parts (a WebView::Native*).
inline constexpr const char* kViewKey = "varnel-webview";
// The view's label as a C string; the app scheme serves only the local view.
inline constexpr const char* kViewLabelKey = "varnel-label";

struct WebView::Native {
  std::weak_ptr<AppCore> core;
  std::string label;
  std::string window_label;
  std::thread::id gui_thread;
  const WebView* owner = nullptr;
  GPtr<WebKitWebView> view;
  GPtr<WebKitUserContentManager> content;
  bool closed = false;
  // The document the main frame shows, as committed; calls are judged by it.
  std::string committed_uri;
  // Known only to the page API in the main frame; calls without it come from
  // a frame or from a page script that bypassed the API.
  std::string bridge_key;
  std::function<void(const std::string&)> on_new_window;
  std::function<bool(const DownloadEvent&)> on_download;
  std::function<void(const LoadFailure&)> on_load_failed;
  // Runs out when the main document of the load under way is not committed
  // in time; each load gets its own. Only in views that report failed loads,
  // while they show no document, and never while a sign-in waits on the user.
  GSourcePtr answer_watch;
  // Whether the main frame shows a document of its own: from a commit until
  // a failure is reported or the engine process ends.
  bool document_shown = false;
  // Counts the loads started; the load under way has committed.
  unsigned loads = 0;
  bool load_committed = false;
  // The load whose main document asked the user to sign in, if any.
  unsigned sign_in_load = 0;
  page_policy::Restarts restarts;
  page_policy::PrintGate prints;
  // The page made the window fullscreen and has not left it.
  bool fullscreen = false;
  // It has left, and the engine is not done with the leaving yet.
  bool settling = false;

  ~Native();
};

// The parts of the view the engine object belongs to; null for a view not made here.
WebView::Native* native_of(WebKitWebView* view);

// The page the user sees: shown, in a shown window that is neither minimised
// nor withdrawn. Hidden pages stay alive behind it and must not act on the
// screen.
bool on_screen(const WebView::Native& n);

// The window's fullscreen belongs to the page that asked for it: once the
// page is hidden, closed or its engine process gone, the window leaves it.
// Called before a view is hidden or destroyed; runs the main loop until the
// engine is done leaving, for a second at most.
void end_fullscreen(WebView::Native& n);

// Hands a download the web context saw to the hook of the view it came from.
void dispatch_download(WebKitDownload* download);

// Stops the page's loads as its window goes, so that none asks the engine's
// network session for more while it goes with the web context. Its process
// is left to end by itself: ending it here would drop what the page has just
// written to its storage.
void end_page(WebView::Native& n);

}  // namespace varnel::platform
