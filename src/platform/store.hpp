#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace varnel::platform {

// An XDG base directory: the variable when it holds an absolute path, else
// `under_home` in HOME (nothing when HOME is relative), else, HOME being unset
// or empty, in the account's home directory.
std::optional<std::filesystem::path> user_dir(const char* variable,
                                              const std::filesystem::path& under_home);

// The per-user data directory of the application: $XDG_DATA_HOME when it is
// absolute, else .local/share under the home directory ($HOME, or the
// account's when HOME is unset or empty), joined with `identifier`. None when neither
// gives an absolute path.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);

// A copy of a file that could not be used, made before a save replaced it.
struct KeptCopy {
  std::string cause;
  std::filesystem::path path;
};

// JSON values under string keys, held in memory and saved whole, as one JSON
// object, to one file. Safe to use from several threads.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::optional<nlohmann::json> get(std::string_view key) const;
  void set(std::string key, nlohmann::json value);

  // Writes the whole store to its file, creating the directory when missing
  // and narrowing it to its owner where it can. The message of a failure is
  // the system's error text.
  Result<void> save();

  // Asks that the file as it was loaded be kept: the next save first copies
  // it to "{file}.bak", or to "{file}.bak.1", "{file}.bak.2"… when that is
  // taken (what cannot be read, a directory too, is moved there instead).
  // The store does this by itself for a file it cannot load; callers use it
  // for content they cannot read.
  void keep_original(std::string cause);

  // The copy that a save made of an unusable file, once.
  std::optional<KeptCopy> take_kept_copy();

  const std::filesystem::path& file() const { return file_; }

 private:
  friend class StoreService;
  explicit Store(std::filesystem::path file);
  void load();
  Result<void> keep_copy_of_original();

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  nlohmann::json data_ = nlohmann::json::object();
  // The file on disk still holds what was loaded, and no copy of it was made.
  bool original_on_disk_ = false;
  // Its bytes; none when they could not be read.
  std::optional<std::string> original_;
  // Why the original must be kept; cleared once the copy is written.
  std::optional<std::string> keep_cause_;
  std::optional<KeptCopy> kept_;
  // A directory that cannot be narrowed is said so once, not at every save.
  bool warned_not_private_ = false;
};

// Opens stores by file name in the application data directory. The same name
// gives the same store for the life of the service; the first open loads the
// file, and a file that cannot be loaded gives an empty store.
class StoreService {
 public:
  // A fixed data directory; none stands for a user without one.
  struct Directory {
    std::optional<std::filesystem::path> path;
  };

  // Resolves the data directory from the environment.
  explicit StoreService(std::string identifier);
  explicit StoreService(Directory dir);

  StoreService(const StoreService&) = delete;
  StoreService& operator=(const StoreService&) = delete;

  // Fails with "unknown path" when there is no data directory.
  Result<std::shared_ptr<Store>> open(std::string_view name);

 private:
  const std::optional<std::filesystem::path> dir_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Store>, std::less<>> stores_;
};

}  // namespace varnel::platform
