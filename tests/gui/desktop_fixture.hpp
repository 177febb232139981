#pragma once

// The program's app as run builds it, in a fresh home, driven by the test's
// own loop; with what the tests look at: views, the title, the page
// bookkeeping and the store file.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/pages.hpp"
#include "desktop/run.hpp"
#include "harness.hpp"
#include "platform/app.hpp"
#include "platform/webview.hpp"
#include "platform/window.hpp"

namespace gui_test {

class DesktopTest : public testing::Test {
 protected:
  void TearDown() override { stop(); }

  std::filesystem::path store_dir() const { return home_.data_home() / "net.varnel.desktop"; }
  std::filesystem::path store_file() const { return store_dir() / "servers.json"; }

  void given_store(const nlohmann::json& store) {
    std::filesystem::create_directories(store_dir());
    std::ofstream(store_file()) << store.dump(2);
  }
  nlohmann::json stored() const {
    std::ifstream in(store_file());
    return nlohmann::json::parse(in);
  }

  // Returns once the start page's view exists. An opener given replaces the
  // desktop's, so that links a test opens go nowhere.
  void start(std::shared_ptr<varnel::platform::Opener> opener = nullptr) {
    varnel::platform::Builder builder = varnel::desktop::builder();
    if (opener) {
      builder.opener_service(std::move(opener));
    }
    varnel::Result<varnel::platform::App> built = builder.build(varnel::desktop::run_inner());
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = *built;
    app_->start(varnel::desktop::on_run_event);
    ASSERT_TRUE(pump_until([&] { return app_->webview("start") != nullptr; }));
  }

  void stop() {
    if (app_) {
      app_->exit();
      app_->finish();
      app_.reset();
    }
  }

  WebKitWebView* view(const std::string& label) const {
    auto found = app_->webview(label);
    return found ? found->native() : nullptr;
  }
  bool shown(const std::string& label) const {
    WebKitWebView* page = view(label);
    return page != nullptr && gtk_widget_get_visible(GTK_WIDGET(page));
  }
  std::string title() const { return gtk_window_get_title(app_->window("main")->native()); }

  // A start page shown while it still loads is loaded again, so what a test
  // reads or clicks before this may belong to a document about to go.
  bool start_page_settled() const {
    WebKitWebView* start = view("start");
    return start != nullptr && !webkit_web_view_is_loading(start);
  }

  // Clicks Open on the settled start page's first row, once it has one.
  bool open_first_row() {
    return gui_test::pump_until([&] {
      return start_page_settled() && gui_test::run_js(view("start"), R"js(
        const open = document.querySelector('#server-list .row .btn');
        open?.click();
        return open !== null;)js") == true;
    });
  }

  varnel::desktop::PagesState pages() const {
    return app_->state<varnel::desktop::Pages>()->with_state(
        [](varnel::desktop::PagesState& state) { return state; });
  }
  // The entry of an origin's loaded page, if any.
  std::optional<varnel::desktop::LivePage> live_page(const std::string& origin) const {
    const varnel::desktop::PagesState state = pages();
    const auto found = state.live_pages.pages.find(origin);
    if (found == state.live_pages.pages.end()) {
      return std::nullopt;
    }
    return found->second;
  }
  std::optional<std::string> label_of(const std::string& origin) const {
    const std::optional<varnel::desktop::LivePage> page = live_page(origin);
    return page ? std::optional(page->label) : std::nullopt;
  }

  TempHome home_;
  std::optional<varnel::platform::App> app_;
};

}  // namespace gui_test
