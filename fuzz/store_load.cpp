// The saved server list: any bytes in the store file, read as at start-up.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "desktop/identity.hpp"
#include "desktop/store_list.hpp"
#include "platform/app.hpp"
#include "platform/store.hpp"

namespace {

// One data directory for the run, removed at exit; each input replaces the
// file in it.
struct DataDir {
  DataDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel_fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      __builtin_trap();
    }
    path = pattern;
  }
  ~DataDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

const std::filesystem::path& data_dir() {
  static const DataDir dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& dir = data_dir();
  {
    std::ofstream out(dir / varnel::desktop::kStoreName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // A fresh application per input: its store service keeps what it loaded.
  const varnel::platform::App app =
      varnel::platform::Builder().build_headless(varnel::platform::Context{});
  app.manage(std::make_shared<varnel::platform::StoreService>(
      varnel::platform::StoreService::Directory{dir}));
  const varnel::servers::ServerList list = varnel::desktop::load_list(app);
  // The current server, when there is one, is a listed one.
  if (list.current) {
    bool listed = false;
    for (const auto& server : list.servers) {
      listed = listed || server.origin == *list.current;
    }
    if (!listed) {
      __builtin_trap();
    }
  }
  return 0;
}
