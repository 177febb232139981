/*
 * Carries out a web view's operations on its Native parts: show, hide, focus, reload, close,
 * navigate, URL queries, script runs and cookie reads. Each public operation hands a step to
 * with_native, which passes along the Native's closed flag and the kWebViewClosed error for
 * with_live_native to check. Native's destructor detaches this object's signal handlers and widget
 * data so engine callbacks can no longer reach it. cookies turns the engine's asynchronous reply
 * into a future that a thread other than the GUI thread waits on.
 */
#include "platform/webview.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <utility>

#include "platform/app_core.hpp"
#include "platform/gobject.hpp"
#include "platform/gui_release.hpp"
#include "platform/page_api.hpp"
#include "platform/webview_native.hpp"

// A web view's operations; its construction is in webview_build.cpp, its
// command bridge in bridge.cpp.

namespace varnel::platform {

// Handlers were connected with this Native as their data, so they are disconnected before it is
// freed; the widget is destroyed only if on_destroy has not already marked it closed.
WebView::Native::~Native() {
  if (content) {
    g_signal_handlers_disconnect_by_data(content.get(), this);
    webkit_user_content_manager_unregister_script_message_handler(content.get(),
                                                                  kBridgeChannel.data());
  }
  if (view) {
    g_signal_handlers_disconnect_by_data(view.get(), this);
    // Clearing the key makes native_of return null for callbacks still pending on the view, such
    // as later steps or the leave-fullscreen reply.
    g_object_set_data(G_OBJECT(view.get()), kViewKey, nullptr);
    if (!closed) {
      gtk_widget_destroy(GTK_WIDGET(view.get()));
    }
  }
}

// Null for a null view, and for a view whose key was never set or has been cleared by the
// destructor.
WebView::Native* native_of(WebKitWebView* view) {
  return view ? static_cast<WebView::Native*>(g_object_get_data(G_OBJECT(view), kViewKey))
              : nullptr;
}

bool on_screen(const WebView::Native& n) {
  if (n.closed || !n.view || !gtk_widget_is_visible(GTK_WIDGET(n.view.get()))) {
    return false;
  }
  // A minimised window stays shown and mapped for GTK; only its state says
  // the user cannot see it, as it tells the page's document.
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(n.view.get())));
  // An unrealised toplevel has no GdkWindow and counts as off screen.
  return window != nullptr && (gdk_window_get_state(window) &
                               (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0;
}

namespace {

template <class T, class F>
Result<T> with_native(const std::weak_ptr<AppCore>& weak, WebView::Native* native, F step) {
  return with_live_native<T>(weak, native, &WebView::Native::closed, kWebViewClosed,
                             std::move(step));
}

}  // namespace

WebView::WebView(std::weak_ptr<AppCore> core, std::string label, std::string window_label)
    : core_(std::move(core)),
      label_(std::move(label)),
      window_label_(std::move(window_label)),
      native_(std::make_unique<Native>()) {}

WebView::~WebView() {
  // Read before the move, since native_ is empty afterwards.
  const std::thread::id gui_thread = native_->gui_thread;
  release_on_gui(std::move(native_), gui_thread);
}

WebKitWebView* WebView::native() const {
  // The view object may still be held after closing, but callers get null.
  return native_->closed ? nullptr : native_->view.get();
}

Result<void> WebView::show() const {
  return with_native<void>(core_, native_.get(), [](Native& n) -> Result<void> {
    gtk_widget_show(GTK_WIDGET(n.view.get()));
    return {};
  });
}

Result<void> WebView::hide() const {
  return with_native<void>(core_, native_.get(), [](Native& n) -> Result<void> {
    // Fullscreen is ended first because hiding the view before the engine's follow-up frames
    // arrive crashes it (see on_leave_fullscreen).
    end_fullscreen(n);
    gtk_widget_hide(GTK_WIDGET(n.view.get()));
    return {};
  });
}

Result<void> WebView::focus() const {
  return with_native<void>(core_, native_.get(), [](Native& n) -> Result<void> {
    gtk_widget_grab_focus(GTK_WIDGET(n.view.get()));
    return {};
  });
}

Result<void> WebView::reload() const {
  return with_native<void>(core_, native_.get(), [](Native& n) -> Result<void> {
    webkit_web_view_reload(n.view.get());
    return {};
  });
}

Result<void> WebView::close() const {
  return with_native<void>(core_, native_.get(), [](Native& n) -> Result<void> {
    end_fullscreen(n);
    // end_fullscreen runs loop iterations, so the view may have been destroyed meanwhile, and
    // on_destroy sets closed.
    if (!n.closed) {
      gtk_widget_destroy(GTK_WIDGET(n.view.get()));
    }
    return {};
  });
}

Result<void> WebView::navigate(std::string url) const {
  // The URL is copied into the step so it outlives this call until the step runs.
  return with_native<void>(core_, native_.get(), [url](Native& n) -> Result<void> {
    webkit_web_view_load_uri(n.view.get(), url.c_str());
    return {};
  });
}

Result<std::string> WebView::url() const {
  return with_native<std::string>(core_, native_.get(), [](Native& n) -> Result<std::string> {
    const char* uri = webkit_web_view_get_uri(n.view.get());
    return std::string(uri ? uri : "");
  });
}

Result<std::string> WebView::loaded_url() const {
  return with_native<std::string>(core_, native_.get(), [](Native& n) -> Result<std::string> {
    // While loading, the answer is empty rather than the previous document; committed_uri is
    // itself empty once the view is destroyed or its process ended.
    if (webkit_web_view_is_loading(n.view.get())) {
      return std::string();
    }
    return n.committed_uri;
  });
}

Result<void> WebView::evaluate(std::string script) const {
  return with_native<void>(core_, native_.get(), [script](Native& n) -> Result<void> {
    // With no world and no callback, the script runs in the page's own world and any result or
    // error is dropped.
    webkit_web_view_evaluate_javascript(n.view.get(), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

Result<std::vector<Cookie>> WebView::cookies(std::string url) const {
  {
    auto core = core_.lock();
    if (!core) {
      return fail(std::string(kWebViewClosed));
    }
    // Waiting here would block the loop that delivers the engine's answer.
    if (core->on_gui_thread()) {
      return fail("cookies cannot be awaited on the GUI thread");
    }
  }
  using Reply = Result<std::vector<Cookie>>;
  // Shared so that both the GUI step and the engine callback keep the promise alive.
  auto promise = std::make_shared<std::promise<Reply>>();
  std::future<Reply> future = promise->get_future();
  Result<void> started = with_native<void>(core_, native_.get(), [promise, url](Native& n) {
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(
        webkit_web_view_get_website_data_manager(n.view.get()));
    // A heap copy of the shared pointer travels as the callback's data; the callback takes
    // ownership of it and frees it.
    auto* pending = new std::shared_ptr<std::promise<Reply>>(promise);
    webkit_cookie_manager_get_cookies(
        cookies, url.c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<Reply>>> promise(
              static_cast<std::shared_ptr<std::promise<Reply>>*>(data));
          GError* error = nullptr;
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                 result, &error);
          if (error != nullptr) {
            (*promise)->set_value(fail(take_message(error)));
            return;
          }
          std::vector<Cookie> cookies;
          for (GList* item = list; item != nullptr; item = item->next) {
            auto* cookie = static_cast<SoupCookie*>(item->data);
            cookies.push_back(Cookie{soup_cookie_get_name(cookie), soup_cookie_get_value(cookie),
                                     soup_cookie_get_domain(cookie), soup_cookie_get_path(cookie),
                                     soup_cookie_get_secure(cookie) != FALSE,
                                     soup_cookie_get_http_only(cookie) != FALSE});
          }
          // The returned list and its cookies belong to the caller, so they are freed after their
          // fields are copied.
          g_list_free_full(
              list, [](gpointer cookie) { soup_cookie_free(static_cast<SoupCookie*>(cookie)); });
          (*promise)->set_value(std::move(cookies));
        },
        pending);
    return Result<void>();
  });
  if (!started) {
    return fail(started.error());
  }
  // The engine answers only while the loop runs: once it has ended, an
  // answer may never come.
  while (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) {
    // Every 100 ms the core and its dispatcher are checked; if either is gone, a final zero wait
    // still accepts an answer that arrived just in time.
    const auto core = core_.lock();
    if ((!core || core->dispatcher->closed()) &&
        future.wait_for(std::chrono::seconds(0)) == std::future_status::timeout) {
      return fail(std::string(kLoopEnded));
    }
  }
  try {
    // get throws future_error if every holder of the promise dropped it without setting a value.
    return future.get();
  } catch (const std::future_error&) {
    return fail(std::string(kLoopEnded));
  }
}

}  // namespace varnel::platform
