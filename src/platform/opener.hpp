#pragma once

#include <functional>
#include <string>

#include "util/result.hpp"

namespace varnel::platform {

// Opens URLs with the desktop's default handler, without waiting for the
// program that opens them.
class Opener {
 public:
  using Done = std::function<void(Result<void>)>;

  virtual ~Opener() = default;

  // Called on the GUI thread; `done` runs there too, once the desktop has
  // taken the URL or failed to.
  virtual void open_url(std::string url, Done done) = 0;
};

// The desktop's own handler through GIO.
class SystemOpener : public Opener {
 public:
  void open_url(std::string url, Done done) override;
};

}  // namespace varnel::platform
