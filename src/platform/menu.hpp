#pragma once

#include <memory>
#include <string>

#include "platform/app.hpp"
#include "platform/window.hpp"
#include "util/result.hpp"

typedef struct _GtkWidget GtkWidget;

namespace varnel::platform {

struct AppCore;

// One entry made for a menu and not yet appended. Cheap to copy (shared
// native item); an entry goes into one menu only.
class MenuItem {
 public:
  struct Native;

  // A check item; its activation raises a menu event with `id`. No accelerator.
  static Result<MenuItem> check_item(const App& app, std::string id, std::string text, bool enabled,
                                     bool checked);
  // A plain item, same otherwise.
  static Result<MenuItem> item(const App& app, std::string id, std::string text, bool enabled);
  static Result<MenuItem> separator(const App& app);

 private:
  friend class Menu;
  explicit MenuItem(std::shared_ptr<Native> native) : native_(std::move(native)) {}
  Native& parts() const { return *native_; }

  std::shared_ptr<Native> native_;
};

// A pop-up menu. Every operation may be called from any thread: it is carried
// to the GUI thread and waits there. Once shown and dismissed, the menu is
// destroyed and its operations fail.
class Menu {
 public:
  struct Native;

  static Result<std::shared_ptr<Menu>> create(const App& app);

  Menu(std::weak_ptr<AppCore> core, std::unique_ptr<Native> native);
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  Result<void> append(const MenuItem& item) const;

  // GUI thread only: pops the menu up at a position from the top-left corner
  // of `content`, a widget of a shown window (Window::popup_menu comes here).
  Result<void> popup_at(GtkWidget* content, LogicalPosition position) const;

 private:
  std::weak_ptr<AppCore> core_;
  std::unique_ptr<Native> native_;
};

}  // namespace varnel::platform
