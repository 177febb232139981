// The proxy variables as the pages get them: the reading libcurl makes for
// the program's own requests, in the engine's form.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/proxy.hpp"

namespace {

using varnel::platform::ProxySettings;
using Mode = ProxySettings::Mode;

struct Case {
  std::map<std::string, std::string> env;
  Mode mode;
  std::string default_proxy = "";
  std::map<std::string, std::string> schemes = {};
  std::vector<std::string> ignore = {};
  std::vector<std::string> warnings = {};
};

TEST(ProxySettings, ReadsTheVariablesAsLibcurlDoes) {
  const std::string kDropped =
      " without its user name and password: the web engine cannot send them";
  const std::vector<Case> cases = {
      // Nothing to go by: the engine keeps the system's settings.
      {{}, Mode::kSystem},
      {{{"no_proxy", "example.com"}, {"http_proxy", ""}}, Mode::kSystem},
      // Read from a request's Proxy header by CGI programs, so never used.
      {{{"HTTP_PROXY", "http://p:3128"}}, Mode::kSystem},
      {{{"ALL_PROXY", "http://p:3128"}}, Mode::kCustom, "http://p:3128"},
      {{{"all_proxy", "http://lower:1"}, {"ALL_PROXY", "http://upper:1"}},
       Mode::kCustom,
       "http://lower:1"},
      // http_proxy is for http alone: https goes direct.
      {{{"http_proxy", "p:3128"}}, Mode::kCustom, "", {{"http", "http://p:3128"}}},
      {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}},
       Mode::kCustom,
       "",
       {{"https", "http://lower:1"}}},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:1"}, {"all_proxy", "http://all:1"}},
       Mode::kCustom,
       "http://all:1",
       {{"https", "http://upper:1"}}},
      // libcurl's default ports; a path means nothing.
      {{{"http_proxy", "http://p/"}, {"https_proxy", "HTTPS://p"}, {"all_proxy", "[::1]"}},
       Mode::kCustom,
       "http://[::1]:1080",
       {{"http", "http://p:1080"}, {"https", "https://p:443"}}},
      // The engine's socks5 leaves names to the proxy, as socks5h does.
      {{{"all_proxy", "socks5h://p:1"}, {"http_proxy", "socks://p:2"}},
       Mode::kCustom,
       "socks5://p:1",
       {{"http", "socks4://p:2"}}},
      {{{"all_proxy", "SOCKS5://p:1"}, {"https_proxy", "socks4a://[::1]:2?x"}},
       Mode::kCustom,
       "socks5://p:1",
       {{"https", "socks4a://[::1]:2"}}},
      // Credentials are dropped, and the warning holds none of them.
      {{{"ALL_PROXY", "http://jo:s%40cret@p:8080/"}, {"http_proxy", "jo@h:1"}},
       Mode::kCustom,
       "http://p:8080",
       {{"http", "http://h:1"}},
       {},
       {"pages use the proxy of ALL_PROXY" + kDropped,
        "pages use the proxy of http_proxy" + kDropped}},
      // "*" alone turns every proxy off; the lower-case list wins.
      {{{"all_proxy", "http://p:1"}, {"no_proxy", "*"}}, Mode::kDirect},
      {{{"no_proxy", "*"}}, Mode::kDirect},
      {{{"all_proxy", "http://p:1"}, {"no_proxy", "a.test"}, {"NO_PROXY", "*"}},
       Mode::kCustom,
       "http://p:1",
       {},
       {"a.test"}},
      // A leading or trailing dot changes nothing; "*." and ports never
      // match in libcurl, so they do not in the engine either.
      {{{"all_proxy", "http://p:1"},
        {"NO_PROXY", " .example.com,host.test.\t10.0.0.0/8 ::1,,*.wild.test,*,host:80,[::1] "}},
       Mode::kCustom,
       "http://p:1",
       {},
       {"example.com", "host.test", "10.0.0.0/8", "::1"}},
  };
  for (const Case& c : cases) {
    const ProxySettings settings = varnel::platform::read_proxy_settings([&](const char* name) {
      const auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    });
    std::string context;
    for (const auto& [name, value] : c.env) {
      context += name + "=" + value + " ";
    }
    EXPECT_EQ(settings.mode, c.mode) << context;
    EXPECT_EQ(settings.default_proxy, c.default_proxy) << context;
    EXPECT_EQ(settings.scheme_proxies, c.schemes) << context;
    EXPECT_EQ(settings.ignore_hosts, c.ignore) << context;
    EXPECT_EQ(settings.warnings, c.warnings) << context;
  }
}

}  // namespace
