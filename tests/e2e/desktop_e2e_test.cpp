// The built program as a user meets it: a display of its own, keystrokes and
// clicks, fake servers on 127.0.0.1, and the store file it leaves behind.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "session.hpp"
#include "temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Child;
using e2e::eventually;
using e2e::Geometry;
using nlohmann::json;
using testing_support::FakeServer;
using varnel::testing_support::read_bytes;
using varnel::testing_support::write_bytes;

constexpr const char* kInstancePath = "/api/v1/instance";
// A screenshot of one colour compresses to less than this.
constexpr std::uintmax_t kBlankScreenBytes = 1024;

// A key's value in the program's desktop entry; empty when it has none.
std::string desktop_entry_value(const std::string& key) {
  std::istringstream lines(read_bytes(VARNEL_DESKTOP_ENTRY));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key + "=")) {
      return line.substr(key.size() + 1);
    }
  }
  return "";
}

struct Point {
  int x;
  int y;
};
// Where the fixture page puts its controls, and where it asks for the
// switcher: away from the pointer, which stays on the button it pressed, so
// that only the keyboard chooses in the menu.
constexpr Point kSwitchButton{160, 130};
constexpr Point kNextLink{160, 230};
constexpr Point kCloseButton{160, 330};
constexpr Point kMenuAt{640, 300};
// The start page's controls in a window 1280 wide.
constexpr Point kAddressField{560, 320};
constexpr Point kCloseControl{1257, 20};
constexpr Point kFirstRowOpen{976, 172};
constexpr Point kSecondRowRemove{1036, 272};
constexpr Point kSecondRowConfirm{924, 272};

// A server page of the service: the switcher, a link within the server and
// the window's close, as a server's web client would use them. It reports
// to its own server what it found of the desktop.
std::string page_html(const std::string& title, const std::string& path) {
  const std::string heading = title + " " + path;
  const std::string menu_at = std::to_string(kMenuAt.x) + ", " + std::to_string(kMenuAt.y);
  return R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>)html" +
         heading + R"html(</title>
<style>
  body { margin: 0; font: 18px sans-serif; background: #eef3f8; }
  .control { position: absolute; left: 40px; width: 240px; height: 60px; font: inherit;
             display: flex; align-items: center; justify-content: center; }
  h1 { position: absolute; left: 320px; top: 60px; margin: 0; }
</style></head>
<body>
<h1>)html" +
         heading +
         R"html(</h1>
<button class="control" style="top: 100px"
  onclick="__VARNEL_DESKTOP__.showServerSwitcher()html" +
         menu_at + R"html()">Switch</button>
<a class="control" style="top: 200px" href="/page-2">Page 2</a>
<button class="control" style="top: 300px"
  onclick="__VARNEL_DESKTOP__.windowControls.close()">Close</button>
<script>
  const desktop = window.__VARNEL_DESKTOP__;
  const count = desktop ? desktop.serverCount() : Promise.resolve('none');
  count.catch(() => 'error').then((n) => fetch('/report?' + new URLSearchParams({
    page: location.pathname, desktop: typeof desktop, count: String(n) })));
</script>
</body></html>)html";
}

std::string cover_svg(const std::string& title) {
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width="640" height="240">)"
         R"(<rect width="640" height="240" fill="#6a9fd4"/>)"
         R"(<text x="24" y="140" font-size="64" fill="#fff">)" +
         title + "</text></svg>";
}

// One server of the service: instance metadata whose cover image lies at
// `cover_site` (itself when none), and the fixture page at every other path.
// Nothing may be cached: every page the program shows must reach the server.
class Site {
 public:
  Site(std::string title, FakeServer::Scheme scheme = FakeServer::Scheme::kHttp,
       const Site* cover_site = nullptr)
      : title_(std::move(title)), server_(scheme) {
    const std::string cover_path = "/cover-" + title_ + ".svg";
    const std::string cover_origin = cover_site != nullptr ? cover_site->origin() : "";
    server_.routes().Get(kInstancePath, [this, cover_path, cover_origin](const httplib::Request&,
                                                                         httplib::Response& res) {
      const json body = {
          {"title", title_},
          {"short_description", "The *" + title_ + "* test server"},
          {"thumbnail", (cover_origin.empty() ? origin() : cover_origin) + cover_path}};
      res.set_content(body.dump(), "application/json");
    });
    server_.routes().Get("/cover-.*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      const std::string name = req.path.substr(7, req.path.size() - 7 - 4);
      res.set_content(cover_svg(name), "image/svg+xml");
    });
    server_.routes().Get("/report",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(page_html(title_, req.path), "text/html; charset=utf-8");
    });
    server_.start();
  }

  std::string origin() const { return server_.origin(); }
  std::string host() const { return origin().substr(origin().find("://") + 3); }
  std::string window_title() const { return title_ + " \u00B7 " + host(); }
  // The server goes down, and comes back on the same port.
  void go_down() { server_.stop(); }
  void come_back() { server_.start(); }
  std::string cover() const { return "/cover-" + title_ + ".svg"; }

  // How many requests had exactly this target (path and query).
  std::size_t count(const std::string& target) const {
    const auto requests = server_.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                  [&](const auto& r) { return r.path == target; }));
  }
  // The report of the fixture page at `page` with the desktop global and
  // its server count.
  static std::string report(const std::string& page, int servers) {
    std::string encoded = page;
    for (std::size_t at = 0; (at = encoded.find('/', at)) != std::string::npos; at += 3) {
      encoded.replace(at, 1, "%2F");
    }
    return "/report?page=" + encoded + "&desktop=object&count=" + std::to_string(servers);
  }

 private:
  std::string title_;
  FakeServer server_;
};

// The store file's form of a server and of the list.
json saved(const std::string& origin, const std::string& title, const std::string& last_url = "") {
  json server = {{"origin", origin}, {"title", title}};
  if (!last_url.empty()) {
    server["last_url"] = last_url;
  }
  return server;
}
json saved_list(const std::string& current, const std::vector<json>& servers) {
  return json{{"current", current}, {"servers", servers}};
}

class DesktopE2eTest : public e2e::SessionTest {
 protected:
  // Starts the program and waits for its window.
  void start_program() {
    program_.emplace(Child::Options{
        .argv = {VARNEL_DESKTOP_BINARY},
        .env = program_env(),
        .out = root_ / "stdout.log",
        .err = root_ / "stderr.log",
        .own_group = true,
        .pass_fd = std::nullopt,
    });
    window_.clear();
    eventually([&] {
      for (const std::string& id : user_->windows(".")) {
        const std::optional<Geometry> box = user_->geometry(id);
        if (box && box->width >= 640 && box->height >= 600) {
          window_ = id;
          return true;
        }
      }
      return program_->exit_status().has_value();
    });
    ASSERT_FALSE(window_.empty()) << "no window; standard error: " << errors();
  }

  std::string title() const { return user_->window_name(window_); }
  bool title_is(const std::string& expected) const { return title() == expected; }

  // A point of the window's content on the screen.
  Point at(Point inside) const {
    const Geometry box = user_->geometry(window_).value_or(Geometry{});
    return {box.x + inside.x, box.y + inside.y};
  }
  void click(Point inside) const {
    const Point p = at(inside);
    user_->click(p.x, p.y);
  }

  // The switcher pops up as a window of its own; true once it is on screen.
  std::optional<Geometry> menu() const {
    for (const std::string& id : user_->windows(".")) {
      if (id == window_) {
        continue;
      }
      const std::optional<Geometry> box = user_->geometry(id);
      if (box && box->x >= 0 && box->y >= 0 && box->width > 20 && box->height > 20) {
        return box;
      }
    }
    return std::nullopt;
  }

  // Opens the switcher from the fixture page and picks an entry by keys.
  void choose_in_switcher(int downs) {
    click(kSwitchButton);
    std::optional<Geometry> shown;
    ASSERT_TRUE(eventually([&] { return (shown = menu()).has_value(); }))
        << "the switcher did not open";
    const Point expected = at(kMenuAt);
    EXPECT_NEAR(shown->x, expected.x, 4);
    EXPECT_NEAR(shown->y, expected.y, 4);
    step("switcher");
    std::vector<std::string> keys(static_cast<std::size_t>(downs), "Down");
    keys.push_back("Return");
    user_->keys(keys);
    ASSERT_TRUE(eventually([&] { return !menu(); })) << "the switcher stayed open";
  }

  // Types an address into the connect view until the program asks `site`
  // for a preview, waits for the preview card (its cover image is asked for
  // at `cover_site`), then connects with Enter.
  void connect(const std::string& address, const Site& site, const Site& cover_site,
               const std::string& expected_title) {
    const std::size_t asked = site.count(kInstancePath);
    const std::size_t covers = cover_site.count(site.cover());
    bool typed = false;
    // Keys typed before the page is ready are lost; a user would type again.
    for (int attempt = 0; attempt < 8 && !typed; ++attempt) {
      user_->keys({"ctrl+a"});
      user_->type(address);
      typed = eventually([&] { return site.count(kInstancePath) > asked; }, 4s);
    }
    ASSERT_TRUE(typed) << "typing " << address << " asked for no preview";
    ASSERT_TRUE(eventually([&] { return cover_site.count(site.cover()) > covers; }))
        << "no preview card for " << address;
    step("preview");
    user_->keys({"Return"});
    ASSERT_TRUE(eventually([&] { return title_is(expected_title); }))
        << "title: " << title() << "; standard error: " << errors();
  }

  // A numbered screenshot of what the user sees now, kept with the logs when
  // the test fails. A view shown a moment ago may not be drawn yet, and the
  // screen is one colour until it is.
  void step(const std::string& name) {
    ++steps_;
    char number[16];
    std::snprintf(number, sizeof number, "%02d-", steps_);
    const fs::path file = root_ / (number + name + ".png");
    EXPECT_TRUE(eventually(
        [&] {
          user_->screenshot(file);
          std::error_code ignored;
          return fs::file_size(file, ignored) > kBlankScreenBytes;
        },
        30s))
        << "the screen stayed blank at " << file;
  }

  // Whether anything is drawn in a band of the window's content: a view
  // not drawn yet is one plain colour there.
  bool drawn(Point from, Point to) const {
    const fs::path file = root_ / "band.png";
    user_->screenshot(file);
    const Point a = at(from);
    const std::string crop = std::to_string(to.x - from.x) + "x" + std::to_string(to.y - from.y) +
                             "+" + std::to_string(a.x) + "+" + std::to_string(a.y);
    const std::optional<std::string> deviation = e2e::run_tool(
        {"convert", file.string(), "-crop", crop, "-format", "%[fx:standard_deviation]", "info:"},
        {});
    return deviation && std::strtod(deviation->c_str(), nullptr) > 0.01;
  }

  // Waits for the program to end; its exit status.
  std::optional<int> ended() { return program_->wait(40s); }

  // Another start beside the one running, to its end.
  std::optional<int> start_again(const std::string& log,
                                 const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> env = program_env();
    env.insert(env.end(), more_env.begin(), more_env.end());
    Child again(Child::Options{
        .argv = {VARNEL_DESKTOP_BINARY},
        .env = env,
        .out = root_ / log,
        .err = root_ / log,
        .own_group = true,
        .pass_fd = std::nullopt,
    });
    return again.wait(40s);
  }

  bool visible(const std::string& window) const {
    const std::vector<std::string> shown = user_->windows(".");
    return std::find(shown.begin(), shown.end(), window) != shown.end();
  }
  bool focused(const std::string& window) const {
    return user_->tool({"xdotool", "getwindowfocus"}) == window + "\n";
  }

  std::string errors() const { return read_bytes(root_ / "stderr.log"); }
  fs::path data_dir() const { return root_ / "data" / "net.varnel.desktop"; }
  json stored() const { return json::parse(read_bytes(data_dir() / "servers.json")); }

  std::string window_;
  int steps_ = 0;
};

TEST_F(DesktopE2eTest, ConnectsSwitchesRemovesAndComesBackToThePageLeft) {
  Site alpha("Alpha");
  Site beta("Beta");

  // First start: the borderless window with the start page's connect view.
  ASSERT_NO_FATAL_FAILURE(start_program());
  step("first-start");
  EXPECT_EQ(title(), "Varnel");
  const std::optional<Geometry> box = user_->geometry(window_);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->width, 1280);
  EXPECT_EQ(box->height, 860);
  // Motif hints: flags, functions, decorations; only the decorations are
  // given, and they are none.
  EXPECT_NE(user_->property(window_, "_MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0"), std::string::npos)
      << user_->property(window_, "_MOTIF_WM_HINTS");
  // A desktop groups the window under the program's entry by its class.
  const std::string wm_class = user_->property(window_, "WM_CLASS");
  EXPECT_NE(wm_class.find(", \"" + desktop_entry_value("StartupWMClass") + "\""), std::string::npos)
      << wm_class;
  user_->focus(window_);
  click(kAddressField);
  ASSERT_NO_FATAL_FAILURE(connect(alpha.origin(), alpha, alpha, alpha.window_title()));
  ASSERT_TRUE(eventually([&] { return alpha.count(Site::report("/", 1)) == 1; }))
      << "the server page did not report the desktop global";
  step("alpha");

  // The page asks for the switcher; "Add Server…" leads to the connect view.
  ASSERT_NO_FATAL_FAILURE(choose_in_switcher(2));
  ASSERT_TRUE(eventually([&] { return title_is("Varnel"); })) << title();
  ASSERT_NO_FATAL_FAILURE(connect(beta.origin(), beta, beta, beta.window_title()));
  ASSERT_TRUE(eventually([&] { return beta.count(Site::report("/", 2)) == 1; }));
  step("beta");
  EXPECT_EQ(stored(),
            saved_list(beta.origin(), {saved(alpha.origin(), "Alpha", alpha.origin() + "/"),
                                       saved(beta.origin(), "Beta")}));

  // Back to the first server through the switcher.
  ASSERT_NO_FATAL_FAILURE(choose_in_switcher(1));
  ASSERT_TRUE(eventually([&] { return title_is(alpha.window_title()); })) << title();
  EXPECT_EQ(stored()["current"], alpha.origin());
  EXPECT_EQ(stored()["servers"][1]["last_url"], beta.origin() + "/");

  // "Manage Servers…": the servers view, where the second server goes. The
  // page already shown routes again without loading anew (so the covers may
  // come from the engine's cache), and every row asks for its details.
  const std::size_t alpha_asked = alpha.count(kInstancePath);
  const std::size_t beta_asked = beta.count(kInstancePath);
  ASSERT_NO_FATAL_FAILURE(choose_in_switcher(4));
  ASSERT_TRUE(eventually([&] { return title_is("Varnel"); })) << title();
  ASSERT_TRUE(eventually([&] {
    return alpha.count(kInstancePath) > alpha_asked && beta.count(kInstancePath) > beta_asked;
  })) << "the rows did not ask for the servers' details";
  step("servers");
  // The row's remove button asks in the row; Remove takes the server away.
  // The list is drawn again afterwards, and the row left asks for its
  // details anew: only then does a click on it land on the row that stays.
  const std::size_t alpha_details = alpha.count(kInstancePath);
  click(kSecondRowRemove);
  click(kSecondRowConfirm);
  ASSERT_TRUE(eventually([&] { return stored()["servers"].size() == 1; })) << stored().dump();
  ASSERT_TRUE(eventually([&] { return alpha.count(kInstancePath) > alpha_details; }))
      << "the list was not drawn again";
  step("removed");
  EXPECT_EQ(stored()["servers"][0]["origin"], alpha.origin());
  EXPECT_EQ(stored()["current"], alpha.origin());

  // Open the first server from its row and move within its page.
  click(kFirstRowOpen);
  ASSERT_TRUE(eventually([&] { return title_is(alpha.window_title()); })) << title();
  click(kNextLink);
  ASSERT_TRUE(eventually([&] { return alpha.count(Site::report("/page-2", 1)) == 1; }))
      << "the page did not move on";
  step("page-2");

  // The page's close control closes the window and ends the program, which
  // keeps the page left.
  click(kCloseButton);
  EXPECT_EQ(ended(), 0);
  EXPECT_EQ(errors(), "");
  const json left =
      saved_list(alpha.origin(), {saved(alpha.origin(), "Alpha", alpha.origin() + "/page-2")});
  EXPECT_EQ(stored(), left);

  // Started again, it lands on the current server at the page left.
  const std::size_t page_2_loads = alpha.count("/page-2");
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(eventually([&] { return title_is(alpha.window_title()); })) << title();
  ASSERT_TRUE(eventually([&] { return alpha.count(Site::report("/page-2", 1)) == 2; }))
      << "the page left did not come back";
  EXPECT_EQ(alpha.count("/page-2"), page_2_loads + 1);
  step("again");

  // The start page draws its own title strip: its close control ends the
  // program as well.
  const std::size_t asked = alpha.count(kInstancePath);
  ASSERT_NO_FATAL_FAILURE(choose_in_switcher(3));
  ASSERT_TRUE(eventually([&] { return title_is("Varnel"); })) << title();
  ASSERT_TRUE(eventually([&] { return alpha.count(kInstancePath) > asked; }));
  step("servers-again");
  click(kCloseControl);
  EXPECT_EQ(ended(), 0);
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(stored(), left);
}

// A window manager gives a new window the keyboard; the connect view has put
// the focus in its address field, so typing goes there without a click.
TEST_F(DesktopE2eTest, FirstStartTakesTypingInTheAddressField) {
  Site alpha("Alpha");
  ASSERT_NO_FATAL_FAILURE(start_program());
  user_->focus(window_);
  ASSERT_NO_FATAL_FAILURE(connect(alpha.origin(), alpha, alpha, alpha.window_title()));
}

TEST_F(DesktopE2eTest, WithoutADisplayTheProgramSaysSoAndEndsWithStatusOne) {
  std::vector<std::string> env = program_env();
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("DISPLAY="); });
  program_.emplace(Child::Options{
      .argv = {VARNEL_DESKTOP_BINARY},
      .env = env,
      .out = root_ / "stdout.log",
      .err = root_ / "stderr.log",
      .own_group = true,
      .pass_fd = std::nullopt,
  });
  EXPECT_EQ(ended(), 1);
  EXPECT_EQ(errors(), "error while building the Varnel desktop app: cannot open the display\n");
}

// Every request and web process holds descriptors: the program takes all the
// system lets it have, whatever soft limit it was started with.
TEST_F(DesktopE2eTest, TheProgramRaisesItsOpenFileLimitToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) {
    GTEST_SKIP() << "the hard limit leaves nothing to raise";
  }
  rlimit lowered = own;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  start_program();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_FALSE(window_.empty());
  // "Max open files  {soft}  {hard}  files"
  const std::string limits = read_bytes("/proc/" + std::to_string(program_->pid()) + "/limits");
  const std::size_t at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos) << limits;
  std::istringstream line(limits.substr(at + std::string("Max open files").size()));
  std::string soft;
  std::string hard;
  line >> soft >> hard;
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "256");
}

// The address alone means https. The program's own requests trust the test
// CA; the web engine reads only the system's trust store, so the server's own
// page fails to load here and the start page comes back, with the server
// listed and current.
TEST_F(DesktopE2eTest, AddsAnHttpsServerByItsHostAlone) {
  Site covers("Covers");
  Site secure("Secure", FakeServer::Scheme::kHttps, &covers);
  ASSERT_EQ(secure.origin().rfind("https://", 0), 0u);
  ASSERT_NO_FATAL_FAILURE(start_program());
  user_->focus(window_);
  click(kAddressField);
  ASSERT_NO_FATAL_FAILURE(connect(secure.host(), secure, covers, "Varnel"));
  ASSERT_TRUE(eventually([&] {
    return errors().starts_with("cannot load " + secure.origin() + "/: ");
  })) << errors();
  EXPECT_TRUE(title_is("Varnel")) << title();
  step("secure");
  const json list = saved_list(secure.origin(), {saved(secure.origin(), "Secure")});
  EXPECT_EQ(stored(), list);

  ASSERT_TRUE(user_->ask_to_close(window_));
  EXPECT_EQ(ended(), 0);
  const std::string lines = errors();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_EQ(stored(), list);
}

// A laptop offline at start: the current server cannot be reached, so the
// start page comes back with the servers view, and the server opens from
// its row once it answers again. Its last page is kept for the next start.
TEST_F(DesktopE2eTest, FirstStartOfflineAsAUserMeetsIt) {
  Site alpha("Alpha");
  Site beta("Beta");
  alpha.go_down();
  const json list = saved_list(
      alpha.origin(),
      {saved(alpha.origin(), "Alpha", alpha.origin() + "/kept"), saved(beta.origin(), "Beta")});
  fs::create_directories(root_ / "data" / "net.varnel.desktop");
  std::ofstream(root_ / "data" / "net.varnel.desktop" / "servers.json") << list.dump();

  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(eventually([&] {
    return errors().starts_with("cannot load " + alpha.origin() + "/kept: ");
  })) << errors();
  ASSERT_TRUE(eventually([&] { return title_is("Varnel"); })) << title();
  // The first row, across the list's width.
  ASSERT_TRUE(eventually([&] {
    return drawn({240, 140}, {1040, 200});
  })) << "the servers view did not show";
  step("offline");
  EXPECT_EQ(stored(), list);

  // Back online, the first row opens the server where the user left it. A
  // click while the view is still being drawn is lost: click again.
  alpha.come_back();
  user_->focus(window_);
  bool opened = false;
  for (int attempt = 0; attempt < 15 && !opened; ++attempt) {
    click(kFirstRowOpen);
    opened = eventually([&] { return title_is(alpha.window_title()); }, 2s);
  }
  ASSERT_TRUE(opened) << title() << "; standard error: " << errors();
  ASSERT_TRUE(eventually([&] { return alpha.count(Site::report("/kept", 2)) == 1; }))
      << "the page left did not come back";
  step("online");
  ASSERT_TRUE(user_->ask_to_close(window_));
  EXPECT_EQ(ended(), 0);
  EXPECT_EQ(stored(), list);
}

// The data directory holds the session cookies, and the cache what pages
// showed: no other account may read them, whatever the umask, and
// directories left open by an earlier version are closed at the next start.
TEST_F(DesktopE2eTest, TheDataAndCacheDirectoriesAreTheUsersAlone) {
  const fs::path cache_dir = root_ / "cache" / "net.varnel.desktop";
  const auto mode_of = [](const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  };
  const mode_t umask = ::umask(022);
  ASSERT_NO_FATAL_FAILURE(start_program());
  for (const fs::path& dir : {data_dir(), data_dir() / "webkit", cache_dir,
                              cache_dir / "WebKitCache", cache_dir / "CacheStorage"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  ASSERT_TRUE(user_->ask_to_close(window_));
  EXPECT_EQ(ended(), 0);
  EXPECT_EQ(mode_of(data_dir() / "servers.json"), 0600u);

  fs::permissions(data_dir(), fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
  fs::permissions(cache_dir, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
  ASSERT_EQ(mode_of(data_dir()), 0755u);
  ASSERT_NO_FATAL_FAILURE(start_program());
  ::umask(umask);
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(cache_dir), 0700u);
  ASSERT_TRUE(user_->ask_to_close(window_));
  EXPECT_EQ(ended(), 0);
  EXPECT_EQ(errors(), "");
}

// Directories of another account, or links to them, are used as they are,
// but the user is told at start, and the engine's own directories in them
// are this account's alone: the cookies are no other account's to read.
TEST_F(DesktopE2eTest, DirectoriesOfAnotherAccountAreSaidAndTheEnginesOwnStayPrivate) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can make a directory another account owns";
  }
  const fs::path cache_dir = root_ / "cache" / "net.varnel.desktop";
  const fs::path theirs = root_ / "theirs";
  fs::create_directories(data_dir());
  fs::create_directories(theirs);
  fs::create_directory_symlink(theirs, cache_dir);
  for (const fs::path& dir : {data_dir(), theirs}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  }
  const auto owner_and_mode = [](const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0
               ? std::to_string(status.st_uid) + " " + std::to_string(status.st_mode & 07777)
               : "missing";
  };
  const std::string mine = std::to_string(::geteuid()) + " " + std::to_string(0700);
  const mode_t umask = ::umask(022);
  ASSERT_NO_FATAL_FAILURE(start_program());
  ::umask(umask);
  for (const fs::path& dir :
       {data_dir() / "webkit", cache_dir / "WebKitCache", cache_dir / "CacheStorage"}) {
    EXPECT_EQ(owner_and_mode(dir), mine) << dir;
  }
  EXPECT_EQ(owner_and_mode(data_dir()), "65534 " + std::to_string(0755));
  ASSERT_TRUE(user_->ask_to_close(window_));
  EXPECT_EQ(ended(), 0);
  const auto told = [](const fs::path& dir) {
    return dir.string() +
           " belongs to another account: that account can remove or replace what is kept there\n";
  };
  EXPECT_EQ(errors(), told(data_dir()) + told(cache_dir));
}

// A page that is no client of the service has no switcher; one that takes
// every key would keep any key of its own. Alt+Home on the keyboard leads
// from either to the list of servers, and plain Home stays the page's.
TEST_F(DesktopE2eTest, AltHomeLeadsFromAPageWithoutASwitcherToTheServersList) {
  FakeServer stuck;
  stuck.routes().Get("/greedy", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"html(<!doctype html><title>greedy</title><script>
      addEventListener('keydown', (event) => {
        fetch('/key?' + event.key);
        event.preventDefault();
        event.stopImmediatePropagation();
      }, true);
      fetch('/ready');
    </script><body>greedy</body>)html",
                    "text/html");
  });
  stuck.routes().Get("/(key|ready)",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  stuck.routes().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
  });
  stuck.start();
  const std::string host = stuck.origin().substr(stuck.origin().find("://") + 3);
  const auto count = [&](const std::string& target) {
    const auto requests = stuck.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [&](const auto& r) { return r.path == target; });
  };

  for (const std::string page : {"/parked", "/greedy"}) {
    SCOPED_TRACE(page);
    fs::create_directories(data_dir());
    write_bytes(
        data_dir() / "servers.json",
        saved_list(stuck.origin(), {saved(stuck.origin(), "Stuck", stuck.origin() + page)}).dump());
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(eventually([&] { return title_is("Stuck \u00B7 " + host); })) << title();
    ASSERT_TRUE(eventually([&] { return count(page == "/greedy" ? "/ready" : page) > 0; }));
    user_->focus(window_);
    if (page == "/greedy") {
      user_->keys({"Home"});
      ASSERT_TRUE(eventually([&] { return count("/key?Home") == 1; }));
      EXPECT_TRUE(title_is("Stuck \u00B7 " + host)) << title();
    }
    step("stuck");
    user_->keys({"alt+Home"});
    ASSERT_TRUE(eventually([&] { return title_is("Varnel"); })) << title();
    ASSERT_TRUE(eventually([&] {
      return drawn({240, 140}, {1040, 200});
    })) << "the servers view did not show";
    step("servers");
    ASSERT_TRUE(user_->ask_to_close(window_));
    EXPECT_EQ(ended(), 0);
  }
}

// One program per data directory: a second start brings the running one's
// window back and ends without touching the list, which stays the first's.
TEST_F(DesktopE2eTest, ASecondStartBringsTheRunningWindowToTheFrontAndEnds) {
  Site alpha("Alpha");
  // Written compactly: a save by either program would lay it out anew.
  const std::string list =
      json{{"current", nullptr}, {"servers", {saved(alpha.origin(), "Alpha")}}}.dump();
  fs::create_directories(data_dir());
  write_bytes(data_dir() / "servers.json", list);
  ASSERT_NO_FATAL_FAILURE(start_program());

  // The user works in the window, minimises it (a window manager unmaps
  // it) and goes on in another program, later than anything this one saw.
  user_->focus(window_);
  click(kAddressField);
  user_->tool({"xdotool", "windowunmap", "--sync", window_});
  ASSERT_FALSE(visible(window_));
  user_->focus_desktop();
  ASSERT_FALSE(focused(window_));
  // The launcher's startup id for the second start ends up on the window,
  // for the window manager to let it to the front.
  const std::string startup_id = "launcher/varnel/4321-0-host_TIME1234";
  ASSERT_EQ(user_->property(window_, "_NET_STARTUP_ID").find(startup_id), std::string::npos);
  EXPECT_EQ(start_again("second.log", {"DESKTOP_STARTUP_ID=" + startup_id}), 0)
      << read_bytes(root_ / "second.log");
  EXPECT_EQ(read_bytes(root_ / "second.log"), "");
  EXPECT_TRUE(eventually([&] { return visible(window_) && focused(window_); }))
      << "the running window did not come to the front";
  EXPECT_NE(user_->property(window_, "_NET_STARTUP_ID").find('"' + startup_id + '"'),
            std::string::npos)
      << user_->property(window_, "_NET_STARTUP_ID");
  step("brought-back");
  EXPECT_EQ(read_bytes(data_dir() / "servers.json"), list);

  ASSERT_TRUE(user_->ask_to_close(window_));
  EXPECT_EQ(ended(), 0);
  EXPECT_EQ(errors(), "");
  EXPECT_EQ(stored(), json::parse(list));
}

// The kernel drops the lock of a killed program; what it left on disk keeps
// no later start from running or from answering the start after it.
TEST_F(DesktopE2eTest, AKilledProgramBlocksNoLaterStart) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  program_->kill();
  ASSERT_TRUE(fs::exists(data_dir() / "app.lock"));
  ASSERT_TRUE(fs::exists(data_dir() / "app.sock"));
  ASSERT_NO_FATAL_FAILURE(start_program());
  EXPECT_EQ(start_again("second.log"), 0) << read_bytes(root_ / "second.log");
  EXPECT_TRUE(program_->exit_status() == std::nullopt);
}

// A holder that does not answer (here the test itself holds the lock) is
// not waited for without end, and nothing of the list is read or written.
TEST_F(DesktopE2eTest, AStartThatCannotReachTheRunningOneSaysSo) {
  fs::create_directories(data_dir());
  const int held = ::open((data_dir() / "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(start_again("second.log"), 1);
  ::close(held);
  EXPECT_EQ(read_bytes(root_ / "second.log"), "Varnel is already running\n");
  EXPECT_FALSE(fs::exists(data_dir() / "servers.json"));
  EXPECT_TRUE(user_->windows(".").empty());
}

}  // namespace
