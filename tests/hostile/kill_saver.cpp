// Saves the lists of kill_lists.hpp one after another through the program's
// own store service, from the number the store file holds up to kSaves, and
// reports on descriptor 3 (see kill_lists.hpp). A test kills it at random.
//
// Usage: kill_saver DIR SEED [HOLD]
// DIR holds "servers.json". With HOLD, the save of that number stops once the
// new file is written in full, just before it is renamed into place, reports
// "R {HOLD}" and waits there to be killed.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/store_list.hpp"
#include "kill_lists.hpp"
#include "platform/app.hpp"
#include "platform/store.hpp"

namespace {

// Which save is under way, and which one to hold; read by the rename wrapper,
// which the linker puts in front of every rename of the program's code.
int saving = 0;
int hold = 0;

void report(char kind, int number) {
  const std::string line = std::string(1, kind) + " " + std::to_string(number) + "\n";
  // One write per line, shorter than a pipe's atomic size.
  if (::write(kill_test::kReportFd, line.data(), line.size()) !=
      static_cast<ssize_t>(line.size())) {
    std::_Exit(3);
  }
}

}  // namespace

extern "C" int __real_rename(const char* from, const char* to);

extern "C" int __wrap_rename(const char* from, const char* to) {
  if (hold != 0 && saving == hold && std::string_view(to).ends_with("/servers.json")) {
    report('R', hold);
    while (true) {
      ::pause();
    }
  }
  return __real_rename(from, to);
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: kill_saver DIR SEED [HOLD]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  hold = argc == 4 ? std::atoi(argv[3]) : 0;

  using namespace varnel;
  platform::App app = platform::Builder().build_headless(platform::Context{});
  app.manage(std::make_shared<platform::StoreService>(platform::StoreService::Directory{dir}));

  const servers::ServerList loaded = desktop::load_list(app);
  const int first = kill_test::number_of(loaded).value_or(0);
  report('L', first);
  for (int number = first + 1; number <= kill_test::kSaves; ++number) {
    saving = number;
    if (const Result<void> saved = desktop::save_list(app, kill_test::list_for(number, seed));
        !saved) {
      std::fprintf(stderr, "save %d failed: %s\n", number, saved.error().c_str());
      return 1;
    }
    report('S', number);
  }
  return 0;
}
