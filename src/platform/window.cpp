#include "platform/window.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cmath>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_core.hpp"
#include "platform/gobject.hpp"
#include "platform/gui_release.hpp"
#include "platform/menu.hpp"
#include "platform/page_policy.hpp"
#include "platform/server_time.hpp"
#include "platform/webview_native.hpp"

namespace varnel::platform {

// The last press in a window, from which a drag starts while it is held.
struct ButtonPress {
  guint button = 0;
  gint x_root = 0;
  gint y_root = 0;
  guint32 time = 0;
};

constexpr const char* kLastPressKey = "varnel-last-press";
constexpr std::string_view kNoHeldPress = "no held button press to drag from";

struct Window::Native {
  std::weak_ptr<AppCore> core;
  std::string label;
  std::thread::id gui_thread;
  const Window* owner = nullptr;
  GPtr<GtkWindow> window;
  GtkOverlay* overlay = nullptr;  // owned by the window
  bool destroyed = false;

  ~Native() {
    if (window) {
      g_signal_handlers_disconnect_by_data(window.get(), this);
      if (!destroyed) {
        gtk_widget_destroy(GTK_WIDGET(window.get()));
      }
    }
  }
};

namespace {

template <class T, class F>
Result<T> with_native(const std::weak_ptr<AppCore>& weak, Window::Native* native, F step) {
  return with_live_native<T>(weak, native, &Window::Native::destroyed, kWindowClosed,
                             std::move(step));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* native = static_cast<Window::Native*>(data);
  if (auto core = native->core.lock()) {
    core->window_event(WindowEvent{native->label, WindowEventKind::kCloseRequested});
  }
  return FALSE;  // the close goes on
}

// Alt+Home, with no other modifier: the browsers' key for going home.
bool is_home_key(const GdkEventKey* event) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  return (event->keyval == GDK_KEY_Home || event->keyval == GDK_KEY_KP_Home) &&
         modifiers == GDK_MOD1_MASK;
}

// Runs before the window hands the key to the page with the focus, so the
// home key never reaches a page, and a page's own events never come here.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (!is_home_key(event)) {
    return FALSE;
  }
  auto* native = static_cast<Window::Native*>(data);
  if (auto core = native->core.lock()) {
    core->window_event(WindowEvent{native->label, WindowEventKind::kHomeRequested});
  }
  return TRUE;
}

// Whether the pointer holds the press's button down now. The release may
// have gone where we never see it: to a window it ended over after a grab,
// or to the move a press started; the pointer's own state says.
bool still_held(GtkWidget* window, const ButtonPress& press) {
  if (press.button < 1 || press.button > 5) {
    return false;  // no state bit to ask
  }
  GdkWindow* surface = gtk_widget_get_window(window);
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window)));
  if (surface == nullptr || pointer == nullptr) {
    return false;
  }
  GdkModifierType state{};
  gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &state);
  return (state & (GDK_BUTTON1_MASK << (press.button - 1))) != 0;
}

// Runs before GTK destroys the window's children: their pages stop their
// loads while they are still there.
void on_destroy(GtkWidget*, gpointer data) {
  auto* native = static_cast<Window::Native*>(data);
  native->destroyed = true;
  if (auto core = native->core.lock()) {
    std::vector<std::shared_ptr<WebView>> views;
    {
      std::lock_guard lock(core->views_mutex);
      for (const auto& [label, view] : core->webviews) {
        if (view->window_label() == native->label) {
          views.push_back(view);
        }
      }
    }
    for (const auto& view : views) {
      end_page(view->parts());
    }
    core->forget_window(native->label, native->owner);
  }
}

GPtr<GdkPixbuf> icon_pixbuf(const IconImage& icon) {
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba == nullptr ||
      icon.size != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  // The pixels belong to the context, which outlives every window.
  GBytesPtr bytes(g_bytes_new_static(icon.rgba, icon.size));
  return adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                         icon.height, icon.width * 4));
}

}  // namespace

Window::Window(std::weak_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)), native_(std::make_unique<Native>()) {}

Window::~Window() {
  const std::thread::id gui_thread = native_->gui_thread;
  release_on_gui(std::move(native_), gui_thread);
}

GtkWindow* Window::native() const {
  return native_->destroyed ? nullptr : native_->window.get();
}

Result<PhysicalSize> Window::inner_size() const {
  return with_native<PhysicalSize>(core_, native_.get(), [](Native& n) -> Result<PhysicalSize> {
    int width = 0;
    int height = 0;
    gtk_window_get_size(n.window.get(), &width, &height);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(n.window.get()));
    return PhysicalSize{static_cast<std::uint32_t>(width * scale),
                        static_cast<std::uint32_t>(height * scale)};
  });
}

Result<double> Window::scale_factor() const {
  return with_native<double>(core_, native_.get(), [](Native& n) -> Result<double> {
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(n.window.get())));
  });
}

Result<void> Window::set_title(std::string title) const {
  return with_native<void>(core_, native_.get(), [title](Native& n) -> Result<void> {
    gtk_window_set_title(n.window.get(), title.c_str());
    return {};
  });
}

Result<void> Window::minimize() const {
  return with_native<void>(core_, native_.get(), [](Native& n) -> Result<void> {
    gtk_window_iconify(n.window.get());
    return {};
  });
}

Result<void> Window::toggle_maximize() const {
  return with_native<void>(core_, native_.get(), [](Native& n) -> Result<void> {
    if (gtk_window_is_maximized(n.window.get())) {
      gtk_window_unmaximize(n.window.get());
    } else {
      gtk_window_maximize(n.window.get());
    }
    return {};
  });
}

Result<void> Window::close() const {
  return with_native<void>(core_, native_.get(), [](Native& n) -> Result<void> {
    gtk_window_close(n.window.get());
    return {};
  });
}

Result<void> Window::present(const std::string& launch_token) const {
  return with_native<void>(core_, native_.get(), [&launch_token](Native& n) -> Result<void> {
    GtkWindow* window = n.window.get();
    if (!launch_token.empty()) {
#ifdef GDK_WINDOWING_WAYLAND
      // Taken by the next activation, which the present below asks for.
      if (GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
          GDK_IS_WAYLAND_DISPLAY(display)) {
        gdk_wayland_display_set_startup_notification_id(display, launch_token.c_str());
      } else
#endif
      {
        gtk_window_set_startup_id(window, launch_token.c_str());
      }
    }
    gtk_window_deiconify(window);
    // Asked from outside, with no event of ours to date it.
    gtk_window_present_with_time(window, server_time(GTK_WIDGET(window)));
    return {};
  });
}

Result<void> Window::start_dragging() const {
  return with_native<void>(core_, native_.get(), [](Native& n) -> Result<void> {
    GObject* window = G_OBJECT(n.window.get());
    const auto* press = static_cast<const ButtonPress*>(g_object_get_data(window, kLastPressKey));
    // A page may ask at any time; a move from a press that has ended would
    // glue the window to the pointer with no button to let it go.
    if (press == nullptr || !still_held(GTK_WIDGET(n.window.get()), *press)) {
      return fail(std::string(kNoHeldPress));
    }
    gtk_window_begin_move_drag(n.window.get(), static_cast<gint>(press->button), press->x_root,
                               press->y_root, press->time);
    // One move per press: the move takes its release, which we never see.
    g_object_set_data(window, kLastPressKey, nullptr);
    return {};
  });
}

Result<void> Window::popup_menu(const Menu& menu, LogicalPosition position) const {
  // The caller waits, so the menu outlives the step.
  return with_native<void>(core_, native_.get(), [&menu, position](Native& n) -> Result<void> {
    return menu.popup_at(GTK_WIDGET(n.overlay), position);
  });
}

Result<void> Window::popup_menu_for(std::string_view asker, std::string_view command,
                                    const Menu& menu, LogicalPosition position) const {
  return with_native<void>(
      core_, native_.get(), [this, asker, command, &menu, position](Native& n) -> Result<void> {
        std::shared_ptr<WebView> page;
        if (auto core = core_.lock()) {
          std::lock_guard lock(core->views_mutex);
          if (const auto found = core->webviews.find(asker); found != core->webviews.end()) {
            page = found->second;
          }
        }
        // Decided like the bridge's check, now rather than when the call came.
        if (!page || page->window_label() != n.label || !on_screen(page->parts())) {
          return fail(page_policy::off_screen_message(command));
        }
        return menu.popup_at(GTK_WIDGET(n.overlay), position);
      });
}

Result<std::shared_ptr<WebView>> Window::add_webview(WebViewSpec spec, LogicalPosition position,
                                                     LogicalSize size) const {
  auto core = core_.lock();
  if (!core) {
    return fail(std::string(kWindowClosed));
  }
  return call_on_gui<std::shared_ptr<WebView>>(
      core->handle(),
      [core, this, spec = std::move(spec), position, size]() -> Result<std::shared_ptr<WebView>> {
        if (native_->destroyed) {
          return fail(std::string(kWindowClosed));
        }
        return make_webview(*core, *this, spec, position, size);
      });
}

// Records a press of a child widget for start_dragging.
void record_button_press(GtkWidget* child, const GdkEventButton* event) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(child);
  if (!GTK_IS_WINDOW(toplevel)) {
    return;
  }
  auto* press = new ButtonPress{event->button, static_cast<gint>(std::lround(event->x_root)),
                                static_cast<gint>(std::lround(event->y_root)), event->time};
  g_object_set_data_full(G_OBJECT(toplevel), kLastPressKey, press,
                         [](gpointer data) { delete static_cast<ButtonPress*>(data); });
}

// Forgets the recorded press when its button comes up in a child.
void record_button_release(GtkWidget* child, const GdkEventButton* event) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(child);
  if (!GTK_IS_WINDOW(toplevel)) {
    return;
  }
  const auto* press =
      static_cast<const ButtonPress*>(g_object_get_data(G_OBJECT(toplevel), kLastPressKey));
  if (press != nullptr && press->button == event->button) {
    g_object_set_data(G_OBJECT(toplevel), kLastPressKey, nullptr);
  }
}

GtkOverlay* window_overlay(const Window& window) {
  return window.parts().overlay;
}

Result<std::shared_ptr<Window>> make_window(AppCore& core, const WindowRecord& record) {
  auto window = std::make_shared<Window>(core.weak_from_this(), record.label);
  Window::Native& n = window->parts();
  n.core = core.weak_from_this();
  n.label = record.label;
  n.gui_thread = core.gui_thread;
  n.owner = window.get();
  n.window = retain(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* native = n.window.get();

  gtk_window_set_title(native, record.title.c_str());
  gtk_window_set_default_size(native, static_cast<gint>(std::lround(record.width)),
                              static_cast<gint>(std::lround(record.height)));
  if (record.min_width || record.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(std::lround(record.min_width.value_or(0)));
    hints.min_height = static_cast<gint>(std::lround(record.min_height.value_or(0)));
    gtk_window_set_geometry_hints(native, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(native, record.decorations);
  gtk_window_set_resizable(native, record.resizable);
  if (core.context.default_window_icon) {
    if (GPtr<GdkPixbuf> icon = icon_pixbuf(*core.context.default_window_icon)) {
      gtk_window_set_icon(native, icon.get());
    }
  }

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(native), overlay);
  n.overlay = GTK_OVERLAY(overlay);

  g_signal_connect(native, "delete-event", G_CALLBACK(on_delete), &n);
  g_signal_connect(native, "destroy", G_CALLBACK(on_destroy), &n);
  g_signal_connect(native, "key-press-event", G_CALLBACK(on_key_press), &n);

  {
    std::lock_guard lock(core.views_mutex);
    if (!core.windows.emplace(record.label, window).second) {
      return fail("a window labelled " + record.label + " exists already");
    }
  }
  gtk_widget_show_all(GTK_WIDGET(native));
  return window;
}

}  // namespace varnel::platform
