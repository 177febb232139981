#include "platform/menu.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/app_core.hpp"
#include "platform/gobject.hpp"
#include "platform/gui_release.hpp"

namespace varnel::platform {

namespace {

constexpr std::string_view kMenuDismissed = "the menu was dismissed";
constexpr std::string_view kItemTaken = "the menu item is in a menu already";
constexpr std::string_view kNotShown = "the menu could not be shown";
constexpr std::string_view kNoDisplay = "the application has no display";
constexpr std::string_view kMenuOpen = "another menu is open";
constexpr const char* kDismissedKey = "varnel-dismissed";
constexpr const char* kOpenMenuKey = "varnel-open-menu";

struct EventFree {
  void operator()(GdkEvent* event) const { gdk_event_free(event); }
};
using EventPtr = std::unique_ptr<GdkEvent, EventFree>;

// Runs `step` on the GUI thread while the app can still make widgets.
template <class T>
Result<T> gui_step(const std::shared_ptr<AppCore>& core, std::function<Result<T>()> step) {
  return call_on_gui<T>(core->handle(), [core, step = std::move(step)]() -> Result<T> {
    if (core->finished) {
      return fail(std::string(kLoopEnded));
    }
    if (!core->web_context) {
      return fail(std::string(kNoDisplay));
    }
    return step();
  });
}

// What an entry's activation raises; lives as long as the entry's handler.
struct Activation {
  std::weak_ptr<AppCore> core;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* activation = static_cast<const Activation*>(data);
  auto core = activation->core.lock();
  if (core && core->menu_handler) {
    core->menu_handler(core->handle(), MenuEvent{activation->id});
  }
}

bool dismissed(GtkMenu* menu) {
  return g_object_get_data(G_OBJECT(menu), kDismissedKey) != nullptr;
}

// The menu went off screen, with a choice or without. It is destroyed from an
// idle callback: the chosen entry is activated only after this signal.
void on_deactivate(GtkMenuShell* shell, gpointer) {
  if (dismissed(GTK_MENU(shell))) {
    return;
  }
  g_object_set_data(G_OBJECT(shell), kDismissedKey, GINT_TO_POINTER(1));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(static_cast<GPtr<GtkMenuShell>*>(data)->get()));
        return G_SOURCE_REMOVE;
      },
      new GPtr<GtkMenuShell>(retain(shell)),
      [](gpointer data) { delete static_cast<GPtr<GtkMenuShell>*>(data); });
}

// The menu a window shows, while it is on screen. One at a time: each holds
// the pointer grab, and a stack of them would keep the user from the window.
bool menu_open(GtkWidget* toplevel) {
  auto* ref = static_cast<GWeakRef*>(g_object_get_data(G_OBJECT(toplevel), kOpenMenuKey));
  if (ref == nullptr) {
    return false;
  }
  GPtr<GtkMenu> open = adopt(static_cast<GtkMenu*>(g_weak_ref_get(ref)));
  return open && !dismissed(open.get()) && gtk_widget_get_visible(GTK_WIDGET(open.get()));
}

void remember_open(GtkWidget* toplevel, GtkMenu* menu) {
  auto* ref = new GWeakRef;
  g_weak_ref_init(ref, menu);
  g_object_set_data_full(G_OBJECT(toplevel), kOpenMenuKey, ref, [](gpointer data) {
    g_weak_ref_clear(static_cast<GWeakRef*>(data));
    delete static_cast<GWeakRef*>(data);
  });
}

// A page-given coordinate as a whole pixel, kept to what a window can hold.
int to_pixel(double value) {
  if (!std::isfinite(value)) {
    return 0;
  }
  return static_cast<int>(std::lround(std::clamp(value, -1e6, 1e6)));
}

// The input event a pop-up is tied to. Pop-ups come from queued steps, where
// there is no current event; a pointer press at the current time stands in.
EventPtr trigger_event(GdkWindow* window) {
  if (EventPtr current{gtk_get_current_event()}) {
    return current;
  }
  EventPtr event{gdk_event_new(GDK_BUTTON_PRESS)};
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window))) {
    gdk_event_set_device(event.get(), gdk_seat_get_pointer(seat));
  }
  return event;
}

}  // namespace

struct MenuItem::Native {
  std::thread::id gui_thread;
  GPtr<GtkWidget> item;
  bool appended = false;
};

struct Menu::Native {
  std::thread::id gui_thread;
  GPtr<GtkMenu> menu;
  // Once on screen the menu belongs to its dismissal, which destroys it.
  bool shown = false;

  ~Native() {
    if (menu && !shown && !dismissed(menu.get())) {
      gtk_widget_destroy(GTK_WIDGET(menu.get()));
    }
  }
};

namespace {

// Builds an entry on the GUI thread; `make` returns a new widget with its
// state set. Activation is connected afterwards, so setting a check state
// raises no event.
Result<std::shared_ptr<MenuItem::Native>> make_entry(const App& app,
                                                     std::function<GtkWidget*()> make,
                                                     std::optional<std::string> id) {
  auto core = app.core();
  return gui_step<std::shared_ptr<MenuItem::Native>>(
      core,
      [core, make = std::move(make),
       id = std::move(id)]() -> Result<std::shared_ptr<MenuItem::Native>> {
        auto native = std::make_unique<MenuItem::Native>();
        native->gui_thread = core->gui_thread;
        native->item = retain(make());
        if (id) {
          g_signal_connect_data(
              native->item.get(), "activate", G_CALLBACK(on_activate), new Activation{core, *id},
              [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
              GConnectFlags{});
        }
        const std::thread::id gui_thread = native->gui_thread;
        // Handles are dropped on any thread; the widget goes on the GUI thread.
        return std::shared_ptr<MenuItem::Native>(
            native.release(), [gui_thread](MenuItem::Native* raw) {
              release_on_gui(std::unique_ptr<MenuItem::Native>(raw), gui_thread);
            });
      });
}

GtkWidget* labelled(GtkWidget* item, const std::string& text, bool enabled) {
  // Literal text: the label parses neither mnemonics nor markup by default.
  gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
  gtk_widget_set_sensitive(item, enabled);
  return item;
}

}  // namespace

// MenuItem

Result<MenuItem> MenuItem::check_item(const App& app, std::string id, std::string text,
                                      bool enabled, bool checked) {
  auto made = make_entry(
      app,
      [text = std::move(text), enabled, checked] {
        GtkWidget* item = labelled(gtk_check_menu_item_new(), text, enabled);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
        return item;
      },
      std::move(id));
  if (!made) {
    return fail(made.error());
  }
  return MenuItem(std::move(*made));
}

Result<MenuItem> MenuItem::item(const App& app, std::string id, std::string text, bool enabled) {
  auto made = make_entry(
      app,
      [text = std::move(text), enabled] { return labelled(gtk_menu_item_new(), text, enabled); },
      std::move(id));
  if (!made) {
    return fail(made.error());
  }
  return MenuItem(std::move(*made));
}

Result<MenuItem> MenuItem::separator(const App& app) {
  auto made = make_entry(
      app, [] { return gtk_separator_menu_item_new(); }, std::nullopt);
  if (!made) {
    return fail(made.error());
  }
  return MenuItem(std::move(*made));
}

// Menu

Menu::Menu(std::weak_ptr<AppCore> core, std::unique_ptr<Native> native)
    : core_(std::move(core)), native_(std::move(native)) {}

Menu::~Menu() {
  const std::thread::id gui_thread = native_->gui_thread;
  release_on_gui(std::move(native_), gui_thread);
}

Result<std::shared_ptr<Menu>> Menu::create(const App& app) {
  auto core = app.core();
  return gui_step<std::shared_ptr<Menu>>(core, [core]() -> Result<std::shared_ptr<Menu>> {
    auto native = std::make_unique<Native>();
    native->gui_thread = core->gui_thread;
    native->menu = retain(GTK_MENU(gtk_menu_new()));
    g_signal_connect(native->menu.get(), "deactivate", G_CALLBACK(on_deactivate), nullptr);
    return std::make_shared<Menu>(core, std::move(native));
  });
}

Result<void> Menu::append(const MenuItem& item) const {
  auto core = core_.lock();
  if (!core) {
    return fail(std::string(kLoopEnded));
  }
  // Both stay alive: the caller holds them while it waits.
  Native* menu = native_.get();
  MenuItem::Native* entry = &item.parts();
  return gui_step<void>(core, [menu, entry]() -> Result<void> {
    if (dismissed(menu->menu.get())) {
      return fail(std::string(kMenuDismissed));
    }
    if (entry->appended) {
      return fail(std::string(kItemTaken));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu->menu.get()), entry->item.get());
    gtk_widget_show(entry->item.get());
    entry->appended = true;
    return {};
  });
}

Result<void> Menu::popup_at(GtkWidget* content, LogicalPosition position) const {
  GtkMenu* menu = native_->menu.get();
  if (dismissed(menu)) {
    return fail(std::string(kMenuDismissed));
  }
  GtkWidget* toplevel = gtk_widget_get_toplevel(content);
  GdkWindow* window = gtk_widget_is_toplevel(toplevel) ? gtk_widget_get_window(toplevel) : nullptr;
  if (window == nullptr) {
    return fail(std::string(kNotShown));
  }
  if (menu_open(toplevel)) {
    return fail(std::string(kMenuOpen));
  }
  const int x = to_pixel(position.x);
  const int y = to_pixel(position.y);
  // GTK coordinates are logical already; the content may sit below a title bar.
  int window_x = x;
  int window_y = y;
  if (!gtk_widget_translate_coordinates(content, toplevel, x, y, &window_x, &window_y)) {
    window_x = x;
    window_y = y;
  }
  const GdkRectangle point{window_x, window_y, 1, 1};
  const EventPtr trigger = trigger_event(window);
  gtk_menu_popup_at_rect(menu, window, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         trigger.get());
  // GTK gives up silently when it cannot grab the pointer and keyboard.
  if (!gtk_widget_get_visible(GTK_WIDGET(menu))) {
    return fail(std::string(kNotShown));
  }
  native_->shown = true;
  remember_open(toplevel, menu);
  return {};
}

}  // namespace varnel::platform
