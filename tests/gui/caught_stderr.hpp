/*
 * Sends descriptor 2 of the whole process into an anonymous temporary file while the object lives,
 * and puts the saved descriptor back when it is destroyed. stdio's stderr is flushed at each
 * switch, so buffered text lands on the right side.
 */
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace gui_test {

// Standard error of the whole process, caught in a file while it lives.
class CaughtStderr {
 public:
  CaughtStderr() : file_(std::tmpfile()), saved_(::dup(2)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~CaughtStderr() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::fclose(file_);
  }
  CaughtStderr(const CaughtStderr&) = delete;
  CaughtStderr& operator=(const CaughtStderr&) = delete;

  std::string text() const {
    std::fflush(stderr);
    std::string all;
    char buffer[4096];
    for (off_t at = 0;;) {
      // pread leaves the shared file offset alone, so writes through descriptor 2 keep appending.
      const ssize_t got = ::pread(::fileno(file_), buffer, sizeof buffer, at);
      if (got <= 0) {
        return all;
      }
      all.append(buffer, static_cast<std::size_t>(got));
      at += got;
    }
  }

 private:
  std::FILE* file_;
  int saved_;
};

}  // namespace gui_test
