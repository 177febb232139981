#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace varnel::platform {
namespace {

Failure os_failure(int error) {
  return fail(std::generic_category().message(error));
}

// The temporary file: closed and removed unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!renamed_) {
      ::unlink(path_.c_str());
    }
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  Result<void> close() {
    const int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) {
      return os_failure(errno);
    }
    return {};
  }

  void mark_renamed() { renamed_ = true; }

 private:
  std::string path_;
  int fd_;
  bool renamed_ = false;
};

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return os_failure(errno);
    }
    if (written == 0) {
      return os_failure(EIO);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// 0 or the error of fsync.
int sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Makes the rename itself durable, as far as the file system allows. The new
// file is in place whatever this finds, so it reports nothing.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    sync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                                   const std::function<void()>& before_rename) {
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
  // Appended piece by piece: GCC 12 at -O3 takes "." + name for an
  // overlapping copy and fails the build.
  std::string temp_name = ".";
  temp_name += file.filename().string();
  temp_name += ".XXXXXX";
  std::string name = (dir / temp_name).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return os_failure(errno);
  }
  TempFile temp(std::move(name), fd);

  if (auto written = write_all(temp.fd(), bytes); !written) {
    return written;
  }
  if (const int error = sync(temp.fd()); error != 0) {
    return os_failure(error);
  }
  if (auto closed = temp.close(); !closed) {
    return closed;
  }
  if (before_rename) {
    before_rename();
  }
  if (::rename(temp.path().c_str(), file.c_str()) != 0) {
    return os_failure(errno);
  }
  temp.mark_renamed();
  sync_directory(dir);
  return {};
}

}  // namespace varnel::platform
