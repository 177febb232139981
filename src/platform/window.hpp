#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/webview.hpp"
#include "util/result.hpp"

typedef struct _GtkWindow GtkWindow;

namespace varnel::platform {

struct AppCore;
class Menu;

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// A top-level window whose content is a stack of web views, each filling it.
// Operations carry themselves to the GUI thread and wait there when called
// from another thread; they fail once the window is closed.
class Window {
 public:
  struct Native;

  Window(std::weak_ptr<AppCore> core, std::string label);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }

  Result<PhysicalSize> inner_size() const;
  Result<double> scale_factor() const;
  Result<void> set_title(std::string title) const;
  Result<void> minimize() const;
  Result<void> toggle_maximize() const;
  Result<void> close() const;
  // Un-minimises the window, raises it and gives it the keyboard. A launch
  // token another start was given (an xdg-activation token on Wayland, a
  // startup-notification id on X11) lets the display server allow it.
  Result<void> present(const std::string& launch_token = {}) const;
  // Moves the window with the pointer from the last button press in it,
  // while that press is held; refused once its button is up.
  Result<void> start_dragging() const;

  // Pops the menu up at a logical position from the top-left corner of the
  // window's content. Returns once the menu is on screen; the chosen entry
  // arrives later as a menu event.
  Result<void> popup_menu(const Menu& menu, LogicalPosition position) const;
  // The same for the page `asker` (a view's label), whose call `command`
  // asked for it: the page may have gone out of sight while the menu was
  // made, so it is judged again as the menu is about to show. A page not on
  // screen gets the bridge's refusal of `command`.
  Result<void> popup_menu_for(std::string_view asker, std::string_view command, const Menu& menu,
                              LogicalPosition position) const;

  // Adds a web view as a child at a position with a size; with automatic
  // resizing it fills the window and follows its size.
  Result<std::shared_ptr<WebView>> add_webview(WebViewSpec spec, LogicalPosition position,
                                               LogicalSize size) const;

  // GUI thread only; null once the window is gone.
  GtkWindow* native() const;
  Native& parts() const { return *native_; }

 private:
  std::weak_ptr<AppCore> core_;
  const std::string label_;
  std::unique_ptr<Native> native_;
};

}  // namespace varnel::platform
