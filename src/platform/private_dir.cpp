#include "platform/private_dir.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace varnel::platform {

Result<void> make_private_dir(const std::filesystem::path& dir) {
  const auto os_failure = [](int error) { return fail(std::generic_category().message(error)); };
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return os_failure(errno);
  }
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0) {
    return os_failure(errno);
  }
  constexpr mode_t kOthers = S_IRWXG | S_IRWXO;
  if (status.st_uid == ::geteuid() && (status.st_mode & kOthers) != 0 &&
      ::chmod(dir.c_str(), status.st_mode & 07777 & ~kOthers) != 0) {
    return os_failure(errno);
  }
  return {};
}

}  // namespace varnel::platform
