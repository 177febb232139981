#include "config/app_config.hpp"

#include <array>
#include <optional>

namespace varnel::config {
namespace {

struct Version {
  int major = 0, minor = 0, patch = 0;
};

// Core "MAJOR.MINOR.PATCH" only: the version carries no pre-release or build part.
constexpr std::optional<Version> parse_version(std::string_view text) {
  std::array<int, 3> parts{};
  std::size_t i = 0;
  for (std::size_t n = 0; n < parts.size(); ++n) {
    if (n > 0) {
      if (i >= text.size() || text[i] != '.') {
        return std::nullopt;
      }
      ++i;
    }
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (value > 100'000'000) {
        return std::nullopt;
      }
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    // No empty part and no leading zero.
    if (i == start || (text[start] == '0' && i - start > 1)) {
      return std::nullopt;
    }
    parts[n] = value;
  }
  if (i != text.size()) {
    return std::nullopt;
  }
  return Version{parts[0], parts[1], parts[2]};
}

constexpr auto kParsedVersion = parse_version(kVersion);
static_assert(kParsedVersion.has_value(), "kVersion must be MAJOR.MINOR.PATCH");

// --- Default window icon ---------------------------------------------------------------

constexpr int kIconSize = 32;
constexpr std::array<int, 3> kTop = {3, 162, 242};
constexpr std::array<int, 3> kBottom = {115, 196, 251};

// The mark in its own 30x30 box, centred on (15, 15): a thick rounded square ring parted
// by a cross-shaped gap, leaving four corner brackets.
constexpr double kMarkBox = 30;
constexpr double kOuterRadius = 8;
constexpr double kStroke = 7;
constexpr double kInnerRadius = 2;
constexpr double kGapHalf = 3;
// The mark fills 24x24 pixels of the icon, 4 pixels from each edge.
constexpr double kMarkMargin = 4;

constexpr double abs_of(double v) {
  return v < 0 ? -v : v;
}

// Inside a square of half side `half` centred on the origin with corners rounded by `r`;
// (x, y) already folded into the first quadrant.
bool in_rounded_square(double x, double y, double half, double r) {
  const double qx = x - (half - r);
  const double qy = y - (half - r);
  if (qx <= 0 || qy <= 0) {
    return x <= half && y <= half;
  }
  return qx * qx + qy * qy <= r * r;
}

bool in_mark(double u, double v) {
  const double x = abs_of(u - kMarkBox / 2);
  const double y = abs_of(v - kMarkBox / 2);
  if (x < kGapHalf || y < kGapHalf) {
    return false;
  }
  const double half = kMarkBox / 2;
  return in_rounded_square(x, y, half, kOuterRadius) &&
         !in_rounded_square(x, y, half - kStroke, kInnerRadius);
}

// Samples per pixel side; a power of two keeps sample positions exact, so the image is
// exactly symmetric.
constexpr int kSamples = 8;

std::array<std::uint8_t, kIconSize * kIconSize * 4> draw_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> pixels{};
  const double scale = kMarkBox / (kIconSize - 2 * kMarkMargin);
  for (int row = 0; row < kIconSize; ++row) {
    std::array<double, 3> background{};
    for (int c = 0; c < 3; ++c) {
      background[c] = kTop[c] + (kBottom[c] - kTop[c]) * static_cast<double>(row) / (kIconSize - 1);
    }
    for (int col = 0; col < kIconSize; ++col) {
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = col + (sx + 0.5) / kSamples;
          const double y = row + (sy + 0.5) / kSamples;
          if (in_mark((x - kMarkMargin) * scale, (y - kMarkMargin) * scale)) {
            ++covered;
          }
        }
      }
      const double coverage = static_cast<double>(covered) / (kSamples * kSamples);
      std::uint8_t* pixel = &pixels[(row * kIconSize + col) * 4];
      for (int c = 0; c < 3; ++c) {
        const double value = background[c] * (1 - coverage) + 255 * coverage;
        pixel[c] = static_cast<std::uint8_t>(value + 0.5);
      }
      pixel[3] = 255;
    }
  }
  return pixels;
}

}  // namespace

const std::vector<WindowConfig>& windows() {
  static const std::vector<WindowConfig> list = [] {
    WindowConfig main;
    main.label = "main";
    main.title = std::string(kProductName);
    main.width = 1280;
    main.height = 860;
    main.min_width = 640;
    main.min_height = 600;
    main.decorations = false;
    main.create_at_start = false;
    return std::vector<WindowConfig>{main};
  }();
  return list;
}

const WindowConfig* find_window(std::string_view label) {
  for (const WindowConfig& window : windows()) {
    if (window.label == label) {
      return &window;
    }
  }
  return nullptr;
}

PackageInfo package_info() {
  return PackageInfo{std::string(kProductName), "Varnel desktop app",  "varnel-desktop",
                     kParsedVersion->major,     kParsedVersion->minor, kParsedVersion->patch};
}

IconImage default_window_icon() {
  static const auto pixels = draw_icon();
  return IconImage{kIconSize, kIconSize, pixels.data(), pixels.size()};
}

}  // namespace varnel::config
