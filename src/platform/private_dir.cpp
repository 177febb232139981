#include "platform/private_dir.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace varnel::platform {
namespace {

std::string os_error(int error) {
  return std::generic_category().message(error);
}

}  // namespace

Result<PrivateDir> make_private_dir(const std::filesystem::path& dir) {
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return fail(os_error(errno));
  }
  // The directory is there: whatever keeps it from being narrowed now is no
  // reason to keep anything out of it.
  PrivateDir found;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    found.not_narrowed = os_error(errno);
    return found;
  }
  struct stat status {};
  constexpr mode_t kOthers = S_IRWXG | S_IRWXO;
  if (::fstat(fd, &status) != 0) {
    found.not_narrowed = os_error(errno);
  } else if (status.st_uid != ::geteuid()) {
    found.foreign = true;
  } else if ((status.st_mode & kOthers) != 0 &&
             ::fchmod(fd, status.st_mode & 07777 & ~kOthers) != 0) {
    found.not_narrowed = os_error(errno);
  }
  ::close(fd);
  return found;
}

}  // namespace varnel::platform
