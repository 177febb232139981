/*
 * Unit tests for the config layer: the single window record, package metadata, the embedded window
 * icon, the resolved permission set and its check() answers, the embedded asset table with its
 * lookups, served content types and script hash records, and the asset-embedding build tool. The
 * asset tests compare against the source files, found through the VARNEL_UI_DIR and
 * VARNEL_FONT_DIR build macros, and compute the expected sha256 records themselves with OpenSSL.
 * The tool test runs VARNEL_EMBED_ASSETS on awkward file names in a temporary directory and
 * inspects the generated source line by line.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "config/embedded_data.hpp"
#include "config/permissions.hpp"
#include "temp_files.hpp"

namespace varnel::config {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::write_bytes;

// --- Window record, package, icon ------------------------------------------------------

TEST(AppConfigTest, OneMainWindowRecord) {
  ASSERT_EQ(windows().size(), 1u);
  const WindowConfig* main = find_window("main");
  ASSERT_NE(main, nullptr);
  // find_window returns a pointer into windows() rather than a copy, so it equals the front
  // element's address. The lookups below show that matching is exact and case-sensitive.
  EXPECT_EQ(main, &windows().front());
  EXPECT_EQ(main->title, "Varnel");
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 860);
  EXPECT_EQ(main->min_width, 640);
  EXPECT_EQ(main->min_height, 600);
  EXPECT_FALSE(main->decorations);
  EXPECT_FALSE(main->create_at_start);
  EXPECT_TRUE(main->resizable && main->maximizable && main->minimizable && main->closable);
  EXPECT_TRUE(main->visible && main->focus);
  EXPECT_EQ(find_window("start"), nullptr);
  EXPECT_EQ(find_window("Main"), nullptr);
}

TEST(AppConfigTest, PackageInfo) {
  const PackageInfo info = package_info();
  EXPECT_EQ(info.name, "Varnel");
  EXPECT_EQ(info.description, "Varnel desktop app");
  EXPECT_EQ(info.package_name, "varnel-desktop");
  EXPECT_EQ(std::make_tuple(info.major, info.minor, info.patch), std::make_tuple(0, 2, 1));
}

// Compares RGB only; WindowIcon checks the alpha channel separately.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

Rgb pixel(const IconImage& icon, int x, int y) {
  // Pixels are row-major RGBA, so pixel (x, y) starts at byte (y * width + x) * 4. For example,
  // (31, 31) on a 32-wide icon starts at 4092, the last pixel.
  const std::uint8_t* p = icon.rgba + (y * icon.width + x) * 4;
  return {p[0], p[1], p[2]};
}

TEST(AppConfigTest, WindowIcon) {
  const IconImage icon = default_window_icon();
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  // 32 × 32 pixels × 4 bytes = 4096.
  ASSERT_EQ(icon.size, 4096u);
  // Two calls return the same rgba pointer, so the icon is one static buffer and is not decoded on
  // each call.
  EXPECT_EQ(default_window_icon().rgba, icon.rgba) << "one static copy";
  // Starting at 3 and stepping by 4 visits each alpha byte, so every pixel must be fully opaque.
  for (std::size_t i = 3; i < icon.size; i += 4) {
    ASSERT_EQ(icon.rgba[i], 255) << "pixel " << i / 4;
  }
  // Both top corners share one colour and both bottom corners another, which fits a background
  // that varies only by row.
  EXPECT_EQ(pixel(icon, 0, 0), (Rgb{3, 162, 242}));
  EXPECT_EQ(pixel(icon, 31, 0), (Rgb{3, 162, 242}));
  EXPECT_EQ(pixel(icon, 0, 31), (Rgb{115, 196, 251}));
  EXPECT_EQ(pixel(icon, 31, 31), (Rgb{115, 196, 251}));
  // The centre is the empty cross, so it shows the background.
  EXPECT_NE(pixel(icon, 15, 15), (Rgb{255, 255, 255}));
  EXPECT_NE(pixel(icon, 16, 8), (Rgb{255, 255, 255}));

  const Rgb white{255, 255, 255};
  int white_pixels = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // The background varies by row only, so a left-right mirror is exact.
      EXPECT_EQ(pixel(icon, x, y), pixel(icon, 31 - x, y)) << x << "," << y;
      // Top-bottom: the mark's solid white pixels mirror.
      EXPECT_EQ(pixel(icon, x, y) == white, pixel(icon, x, 31 - y) == white) << x << "," << y;
      // A bool adds as 0 or 1, so this counts the white pixels.
      white_pixels += pixel(icon, x, y) == white;
    }
  }
  EXPECT_GT(white_pixels, 100);
  // A bracket in each quadrant, none in the gap along the centre lines.
  for (const auto& [x, y] : {std::pair{6, 6}, {25, 6}, {6, 25}, {25, 25}}) {
    // The points (6,6), (25,6), (6,25) and (25,25) lie one in each quadrant. They are images of
    // one another under the two flips checked above, since 31 − 6 = 25.
    EXPECT_EQ(pixel(icon, x, y), white) << x << "," << y;
  }
}

// --- Permission set --------------------------------------------------------------------

// An entry as "local" or its remote pattern, with its labels.
std::string describe(const PermissionEntry& entry) {
  // A local entry prints as local whatever its remote_pattern holds. Labels follow, w: for windows
  // and v: for webviews, for example local w:main.
  std::string text = entry.local ? "local" : entry.remote_pattern;
  for (const std::string& label : entry.window_labels) {
    text += " w:" + label;
  }
  for (const std::string& label : entry.webview_labels) {
    text += " v:" + label;
  }
  return text;
}

TEST(PermissionSetTest, ResolvedTable) {
  const PermissionSet set = PermissionSet::build();
  const std::string l = "local w:main";
  const std::string s = "https://*:* w:main";
  const std::string h = "http://*:* w:main";
  // Compared as a whole in the order set.allowed() yields, so both the command order and each
  // command's entry order are fixed. Three commands list the local entry twice, and the start page
  // then matches both entries.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"add_server", {l}},
      {"list_servers", {l}},
      {"open_server", {l}},
      {"plugin:window|close", {l, s, h, l}},
      {"plugin:window|internal_toggle_maximize", {l, s, h}},
      {"plugin:window|minimize", {l, s, h, l}},
      {"plugin:window|start_dragging", {l, s, h}},
      {"plugin:window|toggle_maximize", {l, s, h, l}},
      {"preview_server", {l}},
      {"remove_server", {l}},
      {"server_count", {l, s, h}},
      {"server_details", {l}},
      {"show_server_switcher", {l, s, h}},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> actual;
  for (const auto& [command, entries] : set.allowed()) {
    std::vector<std::string> described;
    for (const PermissionEntry& entry : entries) {
      described.push_back(describe(entry));
      // An entry is local exactly when it has no compiled pattern.
      EXPECT_EQ(entry.local, !entry.pattern.has_value()) << command;
    }
    actual.emplace_back(command, described);
  }
  EXPECT_EQ(actual, expected);
  // No command is denied anywhere in the built set.
  EXPECT_TRUE(set.denied().empty());
}

struct CheckCase {
  const char* name;
  std::string command;
  std::string window;
  PageOrigin origin;
  // The number of entries check() must return. A command granted twice for the start page gives 2.
  std::size_t matches;  // 0: refused
};

// The start page counts as local and has no URL.
const PageOrigin kStartPage{true, ""};

PageOrigin remote(std::string url) {
  return PageOrigin{false, std::move(url)};
}

TEST(PermissionSetTest, CheckMatrix) {
  const PermissionSet set = PermissionSet::build();
  // Remote origins match only http and https URLs, on any host and port, and the scheme's case is
  // ignored. Other schemes, unparsable URLs and empty URLs are refused. Window labels must match
  // exactly, and commands outside the table are refused even for the start page.
  const std::vector<CheckCase> cases = {
      {"start page, own command", "add_server", "main", kStartPage, 1},
      {"start page, count", "server_count", "main", kStartPage, 1},
      {"start page, close matches both capabilities", "plugin:window|close", "main", kStartPage, 2},
      {"start page, drag", "plugin:window|start_dragging", "main", kStartPage, 1},
      {"https server, list", "list_servers", "main", remote("https://a.example/"), 0},
      {"https server, add", "add_server", "main", remote("https://a.example/web"), 0},
      {"https server, details", "server_details", "main", remote("https://a.example/"), 0},
      {"https server, count", "server_count", "main", remote("https://a.example/home?x#y"), 1},
      {"http server, switcher", "show_server_switcher", "main", remote("http://a.test/"), 1},
      {"https other port, close", "plugin:window|close", "main", remote("https://a.example:8443/x"),
       1},
      {"https explicit default port", "plugin:window|minimize", "main",
       remote("https://a.example:443/"), 1},
      {"upper-case scheme is https", "server_count", "main", remote("HTTPS://a.example/"), 1},
      {"http, toggle maximize", "plugin:window|internal_toggle_maximize", "main",
       remote("http://127.0.0.1:8080/"), 1},
      {"about:blank", "server_count", "main", remote("about:blank"), 0},
      {"data URL", "plugin:window|close", "main", remote("data:text/html,hi"), 0},
      {"file URL", "server_count", "main", remote("file:///tmp/x.html"), 0},
      {"app scheme seen as remote", "list_servers", "main", remote("varnel://app/index.html"), 0},
      {"ws is not http", "server_count", "main", remote("ws://a.example/"), 0},
      {"unparsable URL", "server_count", "main", remote("https://"), 0},
      {"empty URL", "server_count", "main", remote(""), 0},
      {"unknown command, start page", "no_such_command", "main", kStartPage, 0},
      {"unknown command, server", "no_such_command", "main", remote("https://a.example/"), 0},
      {"other window, start page", "add_server", "other", kStartPage, 0},
      {"other window, server", "server_count", "mains", remote("https://a.example/"), 0},
      {"store get", "plugin:store|get", "main", kStartPage, 0},
      {"store set, server", "plugin:store|set", "main", remote("https://a.example/"), 0},
      {"opener", "plugin:opener|open_url", "main", kStartPage, 0},
      {"set title", "plugin:window|set_title", "main", kStartPage, 0},
      {"bare operation name", "close", "main", kStartPage, 0},
  };
  for (const CheckCase& c : cases) {
    const auto matching = set.check(c.command, c.window, "start", c.origin);
    EXPECT_EQ(matching.size(), c.matches) << c.name;
    for (const PermissionEntry* entry : matching) {
      // A match for a remote page must come from a remote entry, and a match for the start page
      // from a local one.
      EXPECT_EQ(entry->local, c.origin.local) << c.name;
    }
  }
}

TEST(PermissionSetTest, Message) {
  EXPECT_EQ(not_allowed_message("list_servers"), "Command list_servers not allowed by ACL");
}

TEST(PermissionSetTest, Patterns) {
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "main2"));
  EXPECT_FALSE(label_matches("main", ""));
  EXPECT_TRUE(label_matches("server-*", "server-12"));
  EXPECT_TRUE(label_matches("a*b?d", "axxbcd"));
  // In a*b?d the star takes xx and ? takes c, so axxbcd matches. In axxbd, ? takes the d and
  // nothing is left for the final d.
  EXPECT_FALSE(label_matches("a*b?d", "axxbd"));

  const auto pattern = UrlPattern::compile("https://*:*");
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->path, "*");
  // A pattern with no path and one ending in a slash both compile to the wildcard path *.
  const auto with_slash = UrlPattern::compile("https://*:*/");
  ASSERT_TRUE(with_slash);
  EXPECT_EQ(with_slash->path, "*");
  EXPECT_FALSE(UrlPattern::compile("no scheme"));
}

// --- Embedded assets -------------------------------------------------------------------

// Where the build took each asset from.
fs::path source_of(std::string_view key) {
  // The two font keys map into the font directory, the variable font in its variable subfolder.
  // Every other key is a path under the UI directory.
  if (key == "/fonts/InterVariable.woff2") {
    return fs::path(VARNEL_FONT_DIR) / "variable" / "InterVariable.woff2";
  }
  if (key == "/fonts/LICENSE.txt") {
    return fs::path(VARNEL_FONT_DIR) / "LICENSE.txt";
  }
  // substr(1) drops the key's leading slash so the path joins under the UI folder.
  return fs::path(VARNEL_UI_DIR) / std::string(key.substr(1));
}

std::string expected_record(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  unsigned char base64[64] = {};
  // The 32-byte SHA-256 digest encodes to 44 base64 characters plus a terminating NUL, which fits
  // the 64-byte buffer.
  EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  // The record is quoted as a CSP hash source: 1 + 7 + 44 + 1 = 53 characters, the length
  // ScriptHashRecords checks.
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
}

TEST(AssetsTest, KeysAreTheFolderAndTheFont) {
  std::set<std::string> expected = {"/fonts/InterVariable.woff2", "/fonts/LICENSE.txt"};
  for (const auto& entry : fs::recursive_directory_iterator(VARNEL_UI_DIR)) {
    if (entry.is_regular_file()) {
      // Each regular file under the UI folder becomes a slash-separated key relative to it, with a
      // leading slash, such as /index.html. The two font keys are added by hand.
      expected.insert("/" + entry.path().lexically_relative(VARNEL_UI_DIR).generic_string());
    }
  }
  const auto keys = asset_keys();
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The keys must be sorted and must match this set exactly, with none extra and none missing.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected);
  EXPECT_TRUE(expected.count("/index.html"));
}

TEST(AssetsTest, EveryAssetDecompressesToItsFile) {
  for (const std::string_view key : asset_keys()) {
    const auto bytes = lookup_asset(key);
    ASSERT_TRUE(bytes) << key;
    // Each asset, once lookup_asset has decompressed it, must equal its source file byte for byte.
    EXPECT_TRUE(*bytes == read_bytes(source_of(key))) << key;
  }
  const auto font = lookup_asset("/fonts/InterVariable.woff2");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->size(), 352240u);
  // A WOFF2 file starts with the four-byte signature wOF2.
  EXPECT_EQ(font->substr(0, 4), "wOF2");
}

TEST(AssetsTest, Streams) {
  for (const embedded::Asset& asset : embedded::assets()) {
    if (asset.key == "/fonts/InterVariable.woff2") {
      // Already compressed: carried as one uncompressed block inside the Brotli framing.
      EXPECT_EQ(asset.stream.size(), asset.size + 5);
      EXPECT_EQ(asset.stream.substr(4, 4), "wOF2");
    } else {
      // Every other asset must shrink when compressed.
      EXPECT_LT(asset.stream.size(), asset.size) << asset.key;
    }
  }
}

TEST(AssetsTest, LookupIsByExactKey) {
  // A key needs its leading slash and exact case, with no fragment or trailing slash, and a folder
  // prefix is not a key.
  EXPECT_FALSE(lookup_asset("index.html"));
  EXPECT_FALSE(lookup_asset("/INDEX.html"));
  EXPECT_FALSE(lookup_asset("/index.html#add"));
  EXPECT_FALSE(lookup_asset("/index.html/"));
  EXPECT_FALSE(lookup_asset(""));
  EXPECT_FALSE(lookup_asset("/fonts"));
}

TEST(AssetsTest, ScriptHashRecords) {
  std::vector<std::string> scripts;
  for (const std::string_view key : asset_keys()) {
    if (key.ends_with(".js")) {
      scripts.emplace_back(key);
    }
  }
  // The start page's order for the names it has, the rest by key.
  const std::vector<std::string> order = {
      "/servers.js", "/main.js", "/theme.js", "/connect.js", "/window-controls.js", "/dom.js"};
  // Listed names sort by their position in order. Unlisted names all compare equal at order.end(),
  // so stable_sort keeps them in their sorted key order after the listed ones.
  std::stable_sort(scripts.begin(), scripts.end(), [&order](const auto& a, const auto& b) {
    return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
  });
  std::vector<std::string> expected;
  for (const std::string& key : scripts) {
    expected.push_back(expected_record(read_bytes(source_of(key))));
  }

  std::vector<std::string> actual;
  // document_hashes must give one script record per .js asset, in exactly that order.
  for (const ScriptHash& record : document_hashes("/index.html")) {
    EXPECT_EQ(record.kind, ScriptHash::Kind::kScript);
    EXPECT_EQ(record.text.size(), 53u);
    actual.push_back(record.text);
  }
  EXPECT_EQ(actual, expected);
  // A fixed input checks the helper's own encoding, independent of the assets.
  EXPECT_EQ(expected_record("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(AssetsTest, ServedContentTypes) {
  for (const std::string_view key : asset_keys()) {
    const auto served = serve_asset(key);
    ASSERT_TRUE(served) << key;
    // The expected type follows the extension, with octet-stream for anything else.
    std::string type = "application/octet-stream";
    if (key.ends_with(".html")) {
      type = "text/html";
    } else if (key.ends_with(".css")) {
      type = "text/css";
    } else if (key.ends_with(".js")) {
      type = "text/javascript";
    } else if (key.ends_with(".txt")) {
      type = "text/plain";
    } else if (key.ends_with(".woff2")) {
      type = "font/woff2";
    }
    EXPECT_EQ(served->content_type, type) << key;
  }
  const auto license = serve_asset("/fonts/LICENSE.txt");
  ASSERT_TRUE(license);
  EXPECT_EQ(license->content_type, "text/plain");
  EXPECT_EQ(license->bytes, read_bytes(source_of("/fonts/LICENSE.txt")));

  // serve_asset decodes percent escapes before lookup. %2E is a dot, so /index%2Ehtml serves
  // /index.html, and %56 likewise spells the V of InterVariable.
  const auto encoded = serve_asset("/index%2Ehtml");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->content_type, "text/html");
  EXPECT_EQ(encoded->bytes, *lookup_asset("/index.html"));
  EXPECT_TRUE(serve_asset("/fonts/Inter%56ariable.woff2"));

  EXPECT_FALSE(serve_asset("/missing.js"));
  // A bare slash is not mapped to an index page.
  EXPECT_FALSE(serve_asset("/"));
}

// --- Build tool -----------------------------------------------------------------------

fs::path embed_assets_tool() { return VARNEL_EMBED_ASSETS; }

class EmbedAssetsToolTest : public testing_support::TempDirTest {};

TEST_F(EmbedAssetsToolTest, FileNamesCannotBreakTheGeneratedSource) {
  const fs::path tool = embed_assets_tool();
  ASSERT_TRUE(fs::exists(tool)) << tool;
  const fs::path in = root_ / "in";
  fs::create_directories(in / "sub");
  write_bytes(in / "new\nline.js", std::string("a\"b\\c?\?/\0d\n", 11));
  write_bytes(in / "cr\rname.txt", "x");
  write_bytes(in / "ends\\", "y");
  write_bytes(in / "sub" / "?\?=\xfe.css", "z");
  const fs::path out = root_ / "out.cpp";
  // Both paths are single-quoted for the shell. system() returns 0 only when the tool exits with
  // status 0.
  const std::string command = tool.string() + " '" + out.string() + "' '" + in.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  // Every line of the generated source is one of its own forms; a control byte of a file name
  // copied raw into a comment would start a line of its own.
  std::istringstream source(read_bytes(out));
  const std::vector<std::string_view> forms = {"",  "//",         "#include ", "namespace ",
                                               "}", "constexpr ", "    ",      "std::span<"};
  std::string line;
  int lines = 0;
  while (std::getline(source, line)) {
    ++lines;
    EXPECT_TRUE(std::any_of(forms.begin(), forms.end(),
                            [&line](std::string_view form) { return line.starts_with(form); }))
        << "line " << lines << ": " << line;
    // getline splits only on newlines, so a carriage return would stay inside a line; it is
    // checked separately.
    EXPECT_EQ(line.find('\r'), std::string::npos) << "line " << lines;
  }
  // More than 20 lines shows the tool wrote real output rather than a near-empty file.
  EXPECT_GT(lines, 20);
}

}  // namespace
}  // namespace varnel::config
