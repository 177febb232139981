// Downloads a server page starts, in the running program: each lands in a
// file of its own in the user's download directory, and no file already
// there is replaced or removed, whatever the page names it and however the
// download ends.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "caught_stderr.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop_fixture.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using gui_test::CaughtStderr;
using gui_test::pump_until;
using gui_test::run_js;
using gui_test::wait_loaded;
using testing_support::FakeServer;
using varnel::testing_support::names_in;
using varnel::testing_support::read_bytes;
using varnel::testing_support::write_bytes;

// What the server names each file it sends from /named/{index}: a
// Content-Disposition and the plain name it must end up as.
struct Named {
  std::string disposition;
  std::string name;
};
const std::vector<Named> kNamed = {
    {"attachment; filename=\"../../.profile\"", "profile"},
    {"attachment; filename=\"/etc/hosts\"", "hosts"},
    {"attachment; filename=\".bashrc\"", "bashrc"},
    {"attachment; filename*=UTF-8''%0A%0D.ssh%01key%7F.txt", "ssh_key_.txt"},
    {"attachment; filename=\"...\"", "download"},
};

// More than the engine reads before it decides what a response is.
const std::string kHeld(4096, 'h');

class DownloadTest : public gui_test::DesktopTest {
 protected:
  void SetUp() override {
    server_.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!doctype html><title>files</title>files", "text/html");
    });
    server_.routes().Get(
        "/notes", [](const httplib::Request& request, httplib::Response& response) {
          response.set_header("Content-Disposition", "attachment; filename=notes.txt");
          response.set_content(request.get_param_value("body"), "text/plain");
        });
    server_.routes().Get(
        R"(/named/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
          response.set_header("Content-Disposition",
                              kNamed.at(std::stoul(request.matches[1].str())).disposition);
          response.set_content("named", "application/octet-stream");
        });
    // The engine decides once it has the headers and a part of the body;
    // the rest waits for the test.
    server_.routes().Get("/held", [this](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Disposition", "attachment; filename=same.bin");
      response.set_content_provider(kHeld.size(), "application/octet-stream",
                                    [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      const std::size_t half = kHeld.size() / 2;
                                      return sink.write(kHeld.data(), half) && server_.hold() &&
                                             sink.write(kHeld.data() + half, kHeld.size() - half);
                                    });
    });
    // Promises more than it sends, then hangs up.
    server_.routes().Get("/dropped", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Disposition", "attachment; filename=notes.txt");
      response.set_content_provider(100000, "text/plain",
                                    [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      const std::string part(1000, 'x');
                                      sink.write(part.data(), part.size());
                                      return false;
                                    });
    });
    server_.start();
    given_store({{"servers", {{{"origin", server_.origin()}, {"title", "Files"}}}},
                 {"current", server_.origin()}});
    start();
    ASSERT_TRUE(pump_until([&] { return view("server-1") != nullptr; }));
    page_ = view("server-1");
    ASSERT_TRUE(wait_loaded(page_, server_.origin() + "/"));
  }

  // No user-dirs file in the fresh home: the downloads go to ~/Downloads.
  fs::path downloads() const { return home_.root() / "Downloads"; }

  void download(const std::string& path) {
    run_js(page_, "location.href = '" + path + "'; return null;");
  }

  // Once `name` holds `bytes`; the engine may still be finishing.
  bool landed(const std::string& name, const std::string& bytes) {
    return pump_until([&] { return read_bytes(downloads() / name) == bytes; });
  }

  FakeServer server_;
  WebKitWebView* page_ = nullptr;
};

TEST_F(DownloadTest, AFileOfTheSameNameStaysAndEachDownloadLandsBesideIt) {
  fs::create_directories(downloads());
  write_bytes(downloads() / "notes.txt", "the user's own notes");
  write_bytes(home_.root() / "notes.txt", "notes at home");
  // The name the engine would write "notes (1).txt" under while it runs.
  write_bytes(downloads() / "notes (1).txt.wkdownload", "another program's part");
  const CaughtStderr caught;

  download("/notes?body=first");
  ASSERT_TRUE(landed("notes (2).txt", "first"));
  download("/notes?body=second");
  ASSERT_TRUE(landed("notes (3).txt", "second"));
  gui_test::pump_pending();

  EXPECT_EQ(read_bytes(downloads() / "notes.txt"), "the user's own notes");
  EXPECT_EQ(read_bytes(downloads() / "notes (1).txt.wkdownload"), "another program's part");
  EXPECT_EQ(read_bytes(home_.root() / "notes.txt"), "notes at home");
  EXPECT_EQ(names_in(downloads()),
            (std::vector<std::string>{"notes (1).txt.wkdownload", "notes (2).txt", "notes (3).txt",
                                      "notes.txt"}));
  EXPECT_EQ(caught.text().find("cannot download"), std::string::npos) << caught.text();
}

TEST_F(DownloadTest, ThePagesNameBecomesAPlainNameInTheDownloadDirectory) {
  const std::vector<std::string> home_before = names_in(home_.root());
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kNamed.size(); ++i) {
    SCOPED_TRACE(kNamed[i].disposition);
    download("/named/" + std::to_string(i));
    EXPECT_TRUE(landed(kNamed[i].name, "named"));
    expected.push_back(kNamed[i].name);
  }
  gui_test::pump_pending();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(downloads()), expected);
  std::vector<std::string> home_after = home_before;
  home_after.push_back("Downloads");
  std::sort(home_after.begin(), home_after.end());
  EXPECT_EQ(names_in(home_.root()), home_after);
}

TEST_F(DownloadTest, TwoDownloadsOfOneNameAtOnceGetTwoFiles) {
  download("/held");
  ASSERT_TRUE(pump_until([&] { return fs::exists(downloads() / "same.bin"); }));
  download("/held");
  ASSERT_TRUE(pump_until([&] { return fs::exists(downloads() / "same (1).bin"); }));
  ASSERT_TRUE(pump_until([&] { return server_.held() == 2; }));
  server_.release();
  EXPECT_TRUE(landed("same.bin", kHeld));
  EXPECT_TRUE(landed("same (1).bin", kHeld));
  gui_test::pump_pending();
  EXPECT_EQ(names_in(downloads()), (std::vector<std::string>{"same (1).bin", "same.bin"}));
}

TEST_F(DownloadTest, ADownloadCutShortLeavesTheUsersFileAndNothingOfItsOwn) {
  fs::create_directories(downloads());
  write_bytes(downloads() / "notes.txt", "the user's own notes");
  const CaughtStderr caught;

  download("/dropped");
  const std::string line = "cannot download " + server_.origin() + "/dropped: ";
  ASSERT_TRUE(pump_until([&] { return caught.text().find(line) != std::string::npos; }))
      << caught.text();
  gui_test::pump_pending();
  EXPECT_EQ(names_in(downloads()), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(read_bytes(downloads() / "notes.txt"), "the user's own notes");
  // One line, for the one failure.
  const std::string text = caught.text();
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;
}

// Neither a hidden page nor one that is gone, nor no page at all, gets a
// file; each drop says so.
TEST_F(DownloadTest, ADownloadOfNoPageOnScreenIsDroppedAndSaysSo) {
  varnel::desktop::show_start_page(*app_, std::nullopt);
  ASSERT_TRUE(pump_until([&] { return shown("start") && !shown("server-1"); }));
  const CaughtStderr caught;
  const auto said = [&](const std::string& path) {
    return pump_until([&] {
      return caught.text().find("dropped a download of " + server_.origin() + path +
                                ": the page is not on screen\n") != std::string::npos;
    });
  };

  download("/notes?body=hidden");
  EXPECT_TRUE(said("/notes?body=hidden")) << caught.text();
  const std::string url = server_.origin() + "/notes?body=none";
  g_object_unref(webkit_web_context_download_uri(webkit_web_view_get_context(page_), url.c_str()));
  EXPECT_TRUE(said("/notes?body=none")) << caught.text();
  gui_test::pump_pending();
  EXPECT_FALSE(fs::exists(downloads()));
  EXPECT_FALSE(fs::exists(home_.root() / "notes.txt"));
}

}  // namespace
