#include "platform/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "platform/store.hpp"

namespace varnel::platform {

namespace {

namespace fs = std::filesystem;

// Room left in a name for " (9999)" and a writer's suffix; most file
// systems take 255 bytes.
constexpr std::size_t kMaxName = 230;
// Past this many numbered names something else is wrong.
constexpr int kMaxNumber = 9999;

std::string_view trim_space(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The value of XDG_DOWNLOAD_DIR as xdg-user-dirs writes it: "$HOME/…" or an
// absolute path in double quotes, with backslash escapes. The last line wins.
std::optional<fs::path> configured_dir(const std::string& user_dirs, const fs::path& home) {
  std::optional<fs::path> found;
  std::istringstream lines(user_dirs);
  for (std::string line; std::getline(lines, line);) {
    std::string_view rest = trim_space(line);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
    if (!rest.starts_with(kKey)) {
      continue;
    }
    rest = trim_space(rest.substr(kKey.size()));
    if (!rest.starts_with('=')) {
      continue;
    }
    rest = trim_space(rest.substr(1));
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') {
      continue;
    }
    rest = rest.substr(1, rest.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        ++i;
      }
      value += rest[i];
    }
    constexpr std::string_view kHome = "$HOME";
    if (std::string_view(value).starts_with(kHome) &&
        (value.size() == kHome.size() || value[kHome.size()] == '/')) {
      found = home / fs::path(value.substr(kHome.size())).relative_path();
    } else if (value.starts_with('/')) {
      found = fs::path(value);
    }
  }
  return found;
}

// The same place, however spelled: trailing separators, dots, or a link.
bool same_dir(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) {
    return true;
  }
  const auto normal = [](const fs::path& path) {
    fs::path tidy = path.lexically_normal();
    return tidy.has_filename() || tidy == tidy.root_path() ? tidy : tidy.parent_path();
  };
  return normal(a) == normal(b);
}

// Keeps whole UTF-8 characters: cuts before a continuation byte never.
std::string_view cut_utf8(std::string_view text, std::size_t size) {
  if (text.size() <= size) {
    return text;
  }
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) {
    --size;
  }
  return text.substr(0, size);
}

// "name" and ".ext", the extension with a ".tar" before it kept whole; none
// for a name without a dot past its first character.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return {name, {}};
  }
  std::size_t start = dot;
  constexpr std::string_view kTar = ".tar";
  if (name.substr(0, dot).ends_with(kTar) && dot > kTar.size()) {
    start = dot - kTar.size();
  }
  return {name.substr(0, start), name.substr(start)};
}

std::string os_error(int error) {
  return std::generic_category().message(error);
}

}  // namespace

fs::path download_dir_in(const std::optional<std::string>& user_dirs, const fs::path& home) {
  if (user_dirs) {
    if (std::optional<fs::path> dir = configured_dir(*user_dirs, home);
        dir && !same_dir(*dir, home)) {
      return *dir;
    }
  }
  return home / "Downloads";
}

std::optional<fs::path> download_dir() {
  // The variable is the home directory itself, not a place within it.
  std::optional<fs::path> home = user_dir("HOME", "");
  std::optional<fs::path> config = user_dir("XDG_CONFIG_HOME", ".config");
  if (!home || !config) {
    return std::nullopt;
  }
  std::optional<std::string> user_dirs;
  if (std::ifstream in(*config / "user-dirs.dirs"); in) {
    user_dirs = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return download_dir_in(user_dirs, *home);
}

std::string plain_file_name(std::string_view suggested) {
  // Both separators: a name from another system may carry either.
  if (const std::size_t slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested = suggested.substr(slash + 1);
  }
  std::string name;
  for (std::size_t i = 0; i < suggested.size(); ++i) {
    const auto byte = static_cast<unsigned char>(suggested[i]);
    if (byte < 0x20 || byte == 0x7F) {
      continue;
    }
    // C1 controls, U+0080 to U+009F, in UTF-8.
    if (byte == 0xC2 && i + 1 < suggested.size() &&
        static_cast<unsigned char>(suggested[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(suggested[i + 1]) >= 0x80) {
      ++i;
      continue;
    }
    name += suggested[i];
  }
  std::string_view kept = name;
  kept.remove_prefix(std::min(kept.find_first_not_of(". "), kept.size()));
  kept = trim_space(kept);
  if (kept.empty()) {
    return "download";
  }
  if (kept.size() <= kMaxName) {
    return std::string(kept);
  }
  auto [stem, extension] = split_extension(kept);
  // A long "extension" is part of the name.
  if (extension.size() > kMaxName / 4) {
    return std::string(cut_utf8(kept, kMaxName));
  }
  return std::string(cut_utf8(stem, kMaxName - extension.size())) + std::string(extension);
}

std::string numbered_name(std::string_view name, int n) {
  if (n == 0) {
    return std::string(name);
  }
  auto [stem, extension] = split_extension(name);
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

Result<ReservedFile> reserve_file(const fs::path& dir, std::string_view suggested,
                                  std::span<const std::string_view> companions) {
  std::error_code made;
  fs::create_directories(dir, made);
  if (made) {
    return fail(made.message());
  }
  const std::string name = plain_file_name(suggested);
  for (int n = 0; n <= kMaxNumber; ++n) {
    const fs::path path = dir / numbered_name(name, n);
    // Exclusive: a name taken, even a moment ago by another download, is
    // never opened, nor is a link followed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) {
        continue;
      }
      return fail(os_error(errno));
    }
    struct stat status {};
    const int stated = ::fstat(fd, &status);
    const int error = errno;
    ::close(fd);
    if (stated != 0) {
      ::unlink(path.c_str());
      return fail(os_error(error));
    }
    const bool companion_taken =
        std::any_of(companions.begin(), companions.end(), [&](std::string_view companion) {
          struct stat ignored {};
          return ::lstat((path.string() + std::string(companion)).c_str(), &ignored) == 0 ||
                 errno != ENOENT;
        });
    if (companion_taken) {
      ::unlink(path.c_str());
      continue;
    }
    return ReservedFile{path, status.st_dev, status.st_ino};
  }
  return fail("no free name for " + name);
}

void remove_reserved(const ReservedFile& file) {
  struct stat status {};
  if (::lstat(file.path.c_str(), &status) == 0 && status.st_dev == file.device &&
      status.st_ino == file.inode) {
    ::unlink(file.path.c_str());
  }
}

}  // namespace varnel::platform
