#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::platform {

// A window as the configuration describes it. Sizes are logical pixels.
struct WindowRecord {
  std::string label;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool decorations = true;
  bool resizable = true;
  // Built by the shell when the loop starts; otherwise the program builds it.
  bool create_at_start = true;
};

// RGBA pixels, four bytes a pixel, rows from the top. The pixels are not
// copied: they must outlive the context.
struct IconImage {
  int width = 0;
  int height = 0;
  const std::uint8_t* rgba = nullptr;
  std::size_t size = 0;
};

// Where a calling document comes from: the app's own pages, or a remote URL.
struct PageOrigin {
  bool local = false;
  std::string url;
};

// Whether a page may call a command.
using PermissionCheck =
    std::function<bool(std::string_view command, std::string_view window_label,
                       std::string_view webview_label, const PageOrigin& origin)>;

// One answer of the app scheme.
struct SchemeAsset {
  std::string bytes;
  std::string content_type;
};

// The asset for a request path as it stands in the URL, still percent-encoded
// ("/index.html"); none when there is no such asset.
using SchemeResolver = std::function<std::optional<SchemeAsset>(std::string_view path)>;

// Everything the shell is built from, fixed for the life of the application.
struct Context {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowRecord> windows;
  std::optional<IconImage> default_window_icon;
  PermissionCheck permissions;
  SchemeResolver assets;
  // The one web view that may show the app's own pages; only its documents
  // on the app origin are local.
  std::string local_webview;
  // The program's commands that, like the window operations, only the page
  // on screen may call.
  std::vector<std::string> screen_commands;

  const WindowRecord* find_window(std::string_view label) const {
    for (const WindowRecord& record : windows) {
      if (record.label == label) {
        return &record;
      }
    }
    return nullptr;
  }
};

// The app scheme and the one host under which it serves assets.
inline constexpr std::string_view kAppScheme = "varnel";
inline constexpr std::string_view kAppHost = "app";

// "varnel://app/{path}" for a path without its leading slash.
inline std::string app_url(std::string_view path) {
  return std::string(kAppScheme) + "://" + std::string(kAppHost) + "/" + std::string(path);
}

}  // namespace varnel::platform
