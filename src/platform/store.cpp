#include "platform/store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <utility>

#include "platform/atomic_file.hpp"
#include "platform/private_dir.hpp"

namespace varnel::platform {
namespace {

using nlohmann::json;

// nlohmann's dump and copy recurse; a file nested deeper than any store we
// write is refused at load instead of overflowing the stack at save.
constexpr int kMaxDepth = 256;

struct TooDeep {};

std::string os_error(int error) {
  return std::generic_category().message(error);
}

// A store holds a few kilobytes; a file far past that is not ours to read.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

// The whole file; or the error number of the failed open or read; or why a
// file that is there is not read at all.
struct FileBytes {
  std::string bytes;
  int error = 0;
  std::optional<std::string> unusable;
};

FileBytes read_file(const std::filesystem::path& path) {
  FileBytes result;
  // Opening a FIFO or a device must not wait for a writer or for hardware;
  // only a regular file is read after that.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    result.error = errno;
  } else if (S_ISDIR(status.st_mode)) {
    result.error = EISDIR;
  } else if (!S_ISREG(status.st_mode)) {
    result.unusable = "not a regular file";
  } else if (static_cast<std::uintmax_t>(status.st_size) > kMaxFileBytes) {
    result.unusable = "larger than 64 MiB";
  }
  if (result.error != 0 || result.unusable) {
    ::close(fd);
    return result;
  }
  char buffer[65536];
  while (true) {
    if (result.bytes.size() > kMaxFileBytes) {
      // It grew while being read.
      result.bytes.clear();
      result.unusable = "larger than 64 MiB";
      break;
    }
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      result.error = errno;
      break;
    }
    if (count == 0) {
      break;
    }
    result.bytes.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return result;
}

// The parser's message without its exception tag and without the echo of the
// bad input, which may be long or not text at all.
std::string parse_cause(const json::exception& error) {
  std::string_view text = error.what();
  if (const auto tag_end = text.find("] "); tag_end != std::string_view::npos) {
    text.remove_prefix(tag_end + 2);
  }
  if (const auto echo = text.find("; last read:"); echo != std::string_view::npos) {
    text = text.substr(0, echo);
  }
  return std::string(text);
}

bool absolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

// The home directory of the account in the user database, when absolute.
// Not GLib's, which takes HOME even when it is empty.
std::optional<std::string> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || !absolute(found->pw_dir)) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// The first of "{file}.bak", "{file}.bak.1", "{file}.bak.2"… that names
// nothing. A name that cannot even be looked at is taken too: writing to it
// then fails with the system's reason.
std::filesystem::path free_backup_name(const std::filesystem::path& file) {
  std::filesystem::path name = file;
  name += ".bak";
  for (unsigned number = 1;; ++number) {
    struct stat status {};
    if (::lstat(name.c_str(), &status) != 0) {
      return name;
    }
    name = file;
    name += ".bak." + std::to_string(number);
  }
}

}  // namespace

std::optional<std::filesystem::path> user_dir(const char* variable,
                                              const std::filesystem::path& under_home) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv(variable); absolute(xdg)) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    if (!absolute(home)) {
      return std::nullopt;
    }
    base = std::filesystem::path(home) / under_home;
  } else if (const std::optional<std::string> account = account_home(); account) {
    // Without HOME (a start under `env -i`, a service) or with an empty one,
    // the account's home directory from the user database.
    base = std::filesystem::path(*account) / under_home;
  } else {
    return std::nullopt;
  }
  return base;
}

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
  std::optional<std::filesystem::path> data = user_dir("XDG_DATA_HOME", ".local/share");
  if (!data) {
    return std::nullopt;
  }
  return *data / identifier;
}

Store::Store(std::filesystem::path file) : file_(std::move(file)) {}

void Store::load() {
  FileBytes file = read_file(file_);
  if (file.error == ENOENT || file.error == ENOTDIR) {
    return;
  }
  original_on_disk_ = true;
  if (file.error != 0) {
    keep_cause_ = os_error(file.error);
    return;
  }
  if (file.unusable) {
    keep_cause_ = std::move(file.unusable);
    return;
  }
  original_ = std::move(file.bytes);
  try {
    json parsed = json::parse(*original_, [](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start ||
           event == json::parse_event_t::array_start) &&
          depth >= kMaxDepth) {
        throw TooDeep{};
      }
      return true;
    });
    if (!parsed.is_object()) {
      keep_cause_ = "not a JSON object";
      return;
    }
    data_ = std::move(parsed);
  } catch (const json::exception& error) {
    // Syntax errors, and numbers too large for a double.
    keep_cause_ = parse_cause(error);
  } catch (const TooDeep&) {
    keep_cause_ = "nested too deeply";
  }
}

std::optional<json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto found = data_.find(std::string(key));
  if (found == data_.end()) {
    return std::nullopt;
  }
  return *found;
}

void Store::set(std::string key, json value) {
  std::lock_guard lock(mutex_);
  data_[std::move(key)] = std::move(value);
}

void Store::keep_original(std::string cause) {
  std::lock_guard lock(mutex_);
  if (original_on_disk_ && !keep_cause_) {
    keep_cause_ = std::move(cause);
  }
}

std::optional<KeptCopy> Store::take_kept_copy() {
  std::lock_guard lock(mutex_);
  return std::exchange(kept_, std::nullopt);
}

// Puts the file as it was loaded beside it, under the first free name of
// "{file}.bak", "{file}.bak.1", "{file}.bak.2"…, so that the save that
// replaces it loses nothing and no earlier copy is replaced either. Called
// with the lock held.
Result<void> Store::keep_copy_of_original() {
  std::filesystem::path copy = free_backup_name(file_);
  if (!original_) {
    FileBytes file = read_file(file_);
    if (file.error == ENOENT) {
      // Gone since it was loaded: nothing left to keep.
      keep_cause_.reset();
      original_on_disk_ = false;
      return {};
    }
    if (file.error == 0 && !file.unusable) {
      original_ = std::move(file.bytes);
    } else if (::rename(file_.c_str(), copy.c_str()) != 0) {
      // Unreadable bytes cannot be copied, but the file itself can be moved
      // aside, a directory too: a rename never opens it, so a FIFO or a
      // device cannot hold it up.
      return fail(os_error(errno));
    }
  }
  if (original_) {
    if (auto written = write_file_atomically(copy, *original_); !written) {
      return written;
    }
  }
  kept_ = KeptCopy{*std::move(keep_cause_), std::move(copy)};
  keep_cause_.reset();
  original_on_disk_ = false;
  return {};
}

Result<void> Store::save() {
  std::lock_guard lock(mutex_);
  const std::filesystem::path dir = file_.parent_path();
  auto made = make_private_dir(dir);
  if (!made) {
    return fail(made.error());
  }
  // Losing what the user added is worse than a directory others can list.
  if (!made->not_narrowed.empty() && !warned_not_private_) {
    warned_not_private_ = true;
    std::cerr << "cannot make " + dir.string() + " private: " + made->not_narrowed + "\n";
  }

  if (keep_cause_) {
    if (auto kept = keep_copy_of_original(); !kept) {
      return kept;
    }
  }

  const std::string text = data_.dump(2, ' ', false, json::error_handler_t::replace);
  if (auto written = write_file_atomically(file_, text); !written) {
    return written;
  }
  original_on_disk_ = false;
  original_.reset();
  return {};
}

StoreService::StoreService(std::string identifier) : dir_(app_data_dir(identifier)) {}

StoreService::StoreService(Directory dir) : dir_(std::move(dir.path)) {}

Result<std::shared_ptr<Store>> StoreService::open(std::string_view name) {
  if (!dir_) {
    return fail("unknown path");
  }
  std::lock_guard lock(mutex_);
  if (const auto found = stores_.find(name); found != stores_.end()) {
    return found->second;
  }
  std::shared_ptr<Store> store(new Store(*dir_ / name));
  store->load();
  stores_.emplace(std::string(name), store);
  return store;
}

}  // namespace varnel::platform
