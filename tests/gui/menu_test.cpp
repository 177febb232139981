// Pop-up menus of the window shell: built from a worker as the program does,
// then looked at and driven through GTK itself.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "platform/app.hpp"
#include "platform/menu.hpp"
#include "platform/window.hpp"

namespace {

using gui_test::pump_pending;
using gui_test::pump_until;
using varnel::Result;
using namespace varnel::platform;

// start() waits for this single window by its label "main".
Context test_context() {
  Context context;
  context.identifier = "net.varnel.menu-test";
  context.product_name = "Menu";
  context.windows = {
      WindowRecord{"main", "Menu", 800, 600, std::nullopt, std::nullopt, false, true, true}};
  return context;
}

// Runs `work` on a thread of its own while this, the GUI thread, runs the loop.
template <class F>
auto on_worker(F work) -> decltype(work()) {
  // std::launch::async forces a real thread, so the work runs off the GUI thread while this one
  // iterates the loop, and work that waits on the GUI thread can finish.
  auto done = std::async(std::launch::async, std::move(work));
  EXPECT_TRUE(pump_until(
      [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // If the deadline passed, get() still blocks until the work ends; it rethrows anything the work
  // threw.
  return done.get();
}

// Clears `*pointer` when `object` is finalized.
void watch_finalize(gpointer object, gpointer* pointer) {
  *pointer = object;
  // GObject sets the weak pointer to null on finalization, which is what the tests poll for.
  g_object_add_weak_pointer(G_OBJECT(object), pointer);
}

// The warnings and criticals GLib and GTK wrote to standard error since the
// last call that cleared them. A writer can be set once per process only.
std::vector<std::string> logged_warnings(bool clear) {
  static std::mutex mutex;
  static std::vector<std::string> seen;
  static std::once_flag installed;
  // call_once because a writer may be set only once per process; later calls reuse the same
  // buffer.
  std::call_once(installed, [] {
    g_log_set_writer_func(
        [](GLogLevelFlags level, const GLogField* fields, gsize count,
           gpointer) -> GLogWriterOutput {
          // Only errors, criticals and warnings are kept, and every message still reaches the
          // default writer, so standard error is unchanged.
          if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
            for (gsize i = 0; i < count; ++i) {
              // A negative length marks a NUL-terminated string value; other fields are skipped.
              if (std::string_view(fields[i].key) == "MESSAGE" && fields[i].length < 0) {
                // The writer may run on any thread, including a worker from on_worker.
                std::lock_guard lock(mutex);
                seen.emplace_back(static_cast<const char*>(fields[i].value));
              }
            }
          }
          return g_log_writer_default(level, fields, count, nullptr);
        },
        nullptr, nullptr);
  });
  std::lock_guard lock(mutex);
  // The copy is taken under the lock; with clear, the buffer empties afterwards, so SetUp discards
  // older warnings and TearDown reads without clearing.
  std::vector<std::string> found = seen;
  if (clear) {
    seen.clear();
  }
  return found;
}

class MenuTest : public testing::Test {
 protected:
  void SetUp() override { logged_warnings(true); }

  void TearDown() override {
    if (app_) {
      // home_ is declared first, so it is destroyed after app_ and window_ are gone.
      app_->exit();
      app_->finish();
    }
    // Any warning or critical logged during the test fails it.
    EXPECT_EQ(logged_warnings(false), std::vector<std::string>{});
  }

  void start() {
    Builder builder;
    builder.on_menu_event(
        [this](const App&, const MenuEvent& event) { events_.push_back(event.id); });
    Result<App> built = builder.build(test_context());
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = *built;
    app_->start(nullptr);
    // The window appears only after the loop runs; it then must be mapped, since pop-up positions
    // are taken from an on-screen window.
    ASSERT_TRUE(pump_until([&] { return app_->window("main") != nullptr; }));
    window_ = app_->window("main");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_->native())); }));
  }

  gui_test::TempHome home_;
  std::optional<App> app_;
  std::shared_ptr<Window> window_;
  std::vector<std::string> events_;  // GUI thread only
};

TEST_F(MenuTest, AMenuBuiltOnAWorkerShowsItsEntriesWhereAskedAndReportsTheChoice) {
  start();
  const App app = *app_;
  const std::shared_ptr<Window> window = window_;
  const Result<void> shown = on_worker([app, window]() -> Result<void> {
    auto menu = Menu::create(app);
    if (!menu) {
      return varnel::fail(menu.error());
    }
    // The labels hold an underscore and markup tags; the expected texts below require both drawn
    // as written, and the second entry is unchecked and disabled.
    const Result<MenuItem> made[] = {
        MenuItem::check_item(app, "server:https://a_b.test", "a_b (a_b.test)", true, true),
        MenuItem::check_item(app, "server:https://c.test", "<i>c</i>.test", false, false),
        MenuItem::separator(app),
        MenuItem::item(app, "add-server", "Add Server\u2026", true),
    };
    for (const Result<MenuItem>& item : made) {
      if (!item) {
        return varnel::fail(item.error());
      }
      if (Result<void> appended = (*menu)->append(*item); !appended) {
        return appended;
      }
    }
    // The program drops its handle right after this.
    return window->popup_menu(**menu, LogicalPosition{120.4, 80});
  });
  ASSERT_TRUE(shown.ok()) << shown.error();
  // Queued events are let through first, so a choice wrongly raised while building would show up;
  // the message after << is only evaluated on failure, so front() is never called on an empty
  // vector.
  pump_pending();
  EXPECT_TRUE(events_.empty()) << "a checked item raised " << events_.front();

  const std::vector<GtkMenu*> visible = gui_test::menus(true);
  // The pop-up is already shown by the time the worker's call returned.
  ASSERT_EQ(visible.size(), 1u);
  GtkMenu* menu = visible[0];
  const std::vector<GtkWidget*> items = gui_test::menu_entries(menu);
  ASSERT_EQ(items.size(), 4u);

  struct Expected {
    const char* text;  // null for the separator
    bool check;
    bool active;
    bool enabled;
  };
  const Expected expected[] = {
      {"a_b (a_b.test)", true, true, true},
      {"<i>c</i>.test", true, false, false},
      {nullptr, false, false, true},
      {"Add Server\u2026", false, false, true},
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    GtkWidget* item = items[i];
    EXPECT_EQ(GTK_IS_SEPARATOR_MENU_ITEM(item), expected[i].text == nullptr);
    EXPECT_EQ(GTK_IS_CHECK_MENU_ITEM(item), expected[i].check);
    EXPECT_EQ(gtk_widget_get_sensitive(item), expected[i].enabled);
    // No accelerator path here and a zero key below: the entries carry no keyboard shortcuts.
    EXPECT_EQ(gtk_menu_item_get_accel_path(GTK_MENU_ITEM(item)), nullptr);
    if (expected[i].check) {
      EXPECT_EQ(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)), expected[i].active);
    }
    if (expected[i].text != nullptr) {
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
      ASSERT_TRUE(GTK_IS_ACCEL_LABEL(label));
      // The text as drawn: no mnemonic taken out, no markup applied.
      EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), expected[i].text);
      // The key starts at 1 so the check proves the call wrote 0 rather than leaving it alone.
      guint key = 1;
      GdkModifierType modifiers{};
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &modifiers);
      EXPECT_EQ(key, 0u);
    }
  }

  // Its top-left corner at the asked point of the window's content.
  int window_x = 0;
  int window_y = 0;
  // Both origins are in root coordinates, so their difference is relative to the window; 120.4 is
  // expected near 120, and the tolerance of 4 leaves room for rounding.
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window_->native())), &window_x, &window_y);
  int menu_x = 0;
  int menu_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(menu))), &menu_x,
                        &menu_y);
  EXPECT_NEAR(menu_x - window_x, 120, 4);
  EXPECT_NEAR(menu_y - window_y, 80, 4);

  gpointer alive = nullptr;
  watch_finalize(menu, &alive);
  // Forced deactivation closes the menu during the call, so visibility is checked at once.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), items[0], TRUE);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(menu)));
  // Gone once dismissed, with nothing left holding it.
  ASSERT_TRUE(pump_until([&] { return alive == nullptr; }));
  pump_pending();
  // Activating the checked first entry reports its id exactly once.
  EXPECT_EQ(events_, std::vector<std::string>{"server:https://a_b.test"});
  // No hosting window remains, shown or not.
  EXPECT_TRUE(gui_test::menus(false).empty());
}

TEST_F(MenuTest, ADismissedMenuRaisesNothingAndRefusesFurtherUse) {
  start();
  // From the GUI thread this time: the steps run at once.
  auto menu = Menu::create(*app_);
  ASSERT_TRUE(menu.ok()) << menu.error();
  auto item = MenuItem::item(*app_, "manage-servers", "Manage Servers\u2026", true);
  ASSERT_TRUE(item.ok()) << item.error();
  ASSERT_TRUE((*menu)->append(*item).ok());
  // Appending the same item twice is refused.
  const Result<void> again = (*menu)->append(*item);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "the menu item is in a menu already");

  ASSERT_TRUE(window_->popup_menu(**menu, LogicalPosition{10, 10}).ok());
  const std::vector<GtkMenu*> visible = gui_test::menus(true);
  ASSERT_EQ(visible.size(), 1u);
  gpointer alive = nullptr;
  watch_finalize(visible[0], &alive);
  // What Escape or a click outside does.
  gtk_menu_shell_cancel(GTK_MENU_SHELL(visible[0]));
  pump_pending();
  // Cancelling reports no choice.
  EXPECT_TRUE(events_.empty());

  auto other = MenuItem::separator(*app_);
  ASSERT_TRUE(other.ok()) << other.error();
  // Once dismissed, the menu refuses both appending and popping up again.
  EXPECT_EQ((*menu)->append(*other).error(), "the menu was dismissed");
  EXPECT_EQ(window_->popup_menu(**menu, LogicalPosition{10, 10}).error(), "the menu was dismissed");
  // Replacing the result drops the test's last handle, after which the dismissed menu can
  // finalize.
  menu = varnel::fail("dropped");
  ASSERT_TRUE(pump_until([&] { return alive == nullptr; }));
}

TEST_F(MenuTest, PoppingUpOnAClosedWindowFailsAndMenusAreRefusedOnceTheLoopHasEnded) {
  start();
  const App app = *app_;
  auto made = on_worker([app] { return Menu::create(app); });
  ASSERT_TRUE(made.ok()) << made.error();
  std::shared_ptr<Menu> menu = std::move(*made);
  // Creating a menu already adds its hosting toplevel, before any pop-up.
  ASSERT_EQ(gui_test::menus(false).size(), 1u);

  // A second window keeps the loop going once the first has closed.
  WindowRecord other;
  other.label = "other";
  // Only the label is set; the rest keeps WindowRecord's defaults.
  ASSERT_TRUE(app_->create_window(other).ok());
  const std::shared_ptr<Window> window = window_;
  ASSERT_TRUE(window->close().ok());
  ASSERT_TRUE(pump_until([&] { return app_->window("main") == nullptr; }));
  // The pop-up is asked from the worker, as the program would ask it.
  const Result<void> popped = on_worker([&] { return window->popup_menu(*menu, {}); });
  ASSERT_FALSE(popped.ok());
  EXPECT_EQ(popped.error(), "the window is closed");
  // Never shown, it goes with its last handle, dropped on the worker.
  on_worker([dropped = std::move(menu)]() mutable { dropped.reset(); });
  // The worker drops the handle, while the hosting window goes away only as the GUI loop runs.
  ASSERT_TRUE(pump_until([] { return gui_test::menus(false).empty(); }));

  // Made before finish, so they exist when the loop ends.
  auto spare = Menu::create(app);
  ASSERT_TRUE(spare.ok()) << spare.error();
  auto item = MenuItem::item(app, "add-server", "Add", true);
  ASSERT_TRUE(item.ok()) << item.error();
  // After finish, every factory and append fails with the same message.
  app_->finish();
  // The worker's results are still awaited by pumping the context after finish.
  on_worker([&] {
    EXPECT_EQ(Menu::create(app).error(), "the event loop has ended");
    EXPECT_EQ(MenuItem::item(app, "a", "A", true).error(), "the event loop has ended");
    EXPECT_EQ(MenuItem::check_item(app, "b", "B", true, true).error(), "the event loop has ended");
    EXPECT_EQ(MenuItem::separator(app).error(), "the event loop has ended");
    EXPECT_EQ((*spare)->append(*item).error(), "the event loop has ended");
  });
  // On the GUI thread the steps run at once; they refuse as well.
  EXPECT_EQ(Menu::create(app).error(), "the event loop has ended");
  EXPECT_EQ((*spare)->append(*item).error(), "the event loop has ended");
}

}  // namespace
