#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The application configuration compiled into the program. There is no configuration file,
// option or variable of the program's own.
namespace varnel::config {

inline constexpr std::string_view kProductName = "Varnel";
inline constexpr std::string_view kVersion = "0.2.1";
// Names the per-user data directory: it must never change between releases, or the saved
// server list is lost.
inline constexpr std::string_view kIdentifier = "net.varnel.desktop";

// A window record. Settings it does not name keep the window shell's defaults.
struct WindowConfig {
  std::string label;
  std::string title;
  double width = 0, height = 0;  // inner size, logical pixels
  double min_width = 0, min_height = 0;
  bool decorations = true;
  bool create_at_start = true;  // false: the program creates the window itself
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focus = true;
};

struct PackageInfo {
  std::string name, description, package_name;
  int major, minor, patch;
};

// RGBA pixels, rows from the top; `rgba` points at static storage.
struct IconImage {
  int width;
  int height;
  const std::uint8_t* rgba;
  std::size_t size;
};

// Exactly one record, "main".
const std::vector<WindowConfig>& windows();
const WindowConfig* find_window(std::string_view label);

PackageInfo package_info();

// 32x32, 4096 bytes, opaque: the product mark in white on a blue vertical gradient.
IconImage default_window_icon();

}  // namespace varnel::config
