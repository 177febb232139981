#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace varnel::platform {

// The proxies of the environment read as libcurl reads them for the
// program's own requests, in the form the web engine takes, so that pages
// and requests go the same way.
struct ProxySettings {
  enum class Mode {
    kSystem,  // no proxy variable: the engine's own default
    kDirect,  // no_proxy is "*"
    kCustom,
  };
  Mode mode = Mode::kSystem;
  // For a scheme without a proxy of its own; empty means direct.
  std::string default_proxy;
  // "http" and "https" to a proxy URL.
  std::map<std::string, std::string> scheme_proxies;
  std::vector<std::string> ignore_hosts;
  // One line each for what the engine cannot use; never a credential.
  std::vector<std::string> warnings;
};

// A variable's value, or null when unset; empty values count as unset.
using EnvReader = std::function<const char*(const char* name)>;

ProxySettings read_proxy_settings(const EnvReader& env);

// Gives the engine the proxies of the process environment and prints each
// warning on stderr.
void use_environment_proxies(WebKitWebContext* context);

}  // namespace varnel::platform
