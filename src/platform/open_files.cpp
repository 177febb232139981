/*
 * Raises the process's soft limit on open descriptors to its hard limit, and returns the system's
 * error text if reading or setting the limit fails.
 */
#include "platform/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace varnel::platform {

Result<void> raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail(std::string(std::strerror(errno)));
  }
  // Already at the hard limit: no change is needed.
  if (limit.rlim_cur == limit.rlim_max) {
    return {};
  }
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail(std::string(std::strerror(errno)));
  }
  return {};
}

}  // namespace varnel::platform
