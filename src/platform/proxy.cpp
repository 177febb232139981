#include "platform/proxy.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/gobject.hpp"

namespace varnel::platform {
namespace {

std::optional<std::string> value_of(const EnvReader& env, const char* name) {
  const char* value = env(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

// libcurl tries the lower-case name first; HTTP_PROXY it never reads, as a
// CGI program gets that one from a request's Proxy header.
struct Found {
  const char* name;
  std::string value;
};
std::optional<Found> first_of(const EnvReader& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (std::optional<std::string> value = value_of(env, name)) {
      return Found{name, std::move(*value)};
    }
  }
  return std::nullopt;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The engine's name for a libcurl proxy scheme. Its socks5 lets the proxy
// resolve names, as socks5h does.
std::string engine_scheme(const std::string& scheme) {
  if (scheme == "socks") {
    return "socks4";
  }
  if (scheme == "socks5h") {
    return "socks5";
  }
  return scheme;
}

// A proxy URL as libcurl reads it: http:// when no scheme is given, port 1080
// (443 for https) when none is given, no path; the user name and password
// are dropped, with a warning.
std::string engine_proxy(const Found& found, std::vector<std::string>& warnings) {
  std::string_view rest = found.value;
  std::string scheme = "http";
  if (const auto end = rest.find("://"); end != std::string_view::npos) {
    scheme = lower(rest.substr(0, end));
    rest.remove_prefix(end + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    warnings.push_back("pages use the proxy of " + std::string(found.name) +
                       " without its user name and password: the web engine cannot send them");
  }
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  const bool has_port =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  std::string proxy = engine_scheme(scheme) + "://" + std::string(authority);
  if (!has_port) {
    proxy += scheme == "https" ? ":443" : ":1080";
  }
  return proxy;
}

bool is_address_mask(const std::string& text) {
  return adopt(g_inet_address_mask_new_from_string(text.c_str(), nullptr)) != nullptr;
}

// libcurl's no_proxy entries, separated by commas or blanks: a host name
// matches itself and the names under it, with or without a leading dot; an
// address or a range matches addresses. The engine reads names and ranges
// the same way, but also takes "*." prefixes and ports, which libcurl
// matches nothing with, so those are left out.
std::vector<std::string> ignore_hosts(std::string_view list) {
  std::vector<std::string> hosts;
  while (!list.empty()) {
    const auto start = list.find_first_not_of(", \t");
    if (start == std::string_view::npos) {
      break;
    }
    list.remove_prefix(start);
    const auto end = list.find_first_of(", \t");
    std::string_view token = list.substr(0, end);
    list.remove_prefix(token.size());
    if (token.ends_with('.')) {
      token.remove_suffix(1);
    }
    if (token.starts_with('.')) {
      token.remove_prefix(1);
    }
    const std::string host(token);
    if (host.empty() || host.find('*') != std::string::npos ||
        (host.find(':') != std::string::npos && !is_address_mask(host))) {
      continue;
    }
    hosts.push_back(host);
  }
  return hosts;
}

}  // namespace

ProxySettings read_proxy_settings(const EnvReader& env) {
  ProxySettings settings;
  const std::optional<Found> bypass = first_of(env, {"no_proxy", "NO_PROXY"});
  if (bypass && bypass->value == "*") {
    settings.mode = ProxySettings::Mode::kDirect;
    return settings;
  }
  const std::optional<Found> all = first_of(env, {"all_proxy", "ALL_PROXY"});
  const std::optional<Found> http = first_of(env, {"http_proxy"});
  const std::optional<Found> https = first_of(env, {"https_proxy", "HTTPS_PROXY"});
  if (!all && !http && !https) {
    return settings;
  }
  settings.mode = ProxySettings::Mode::kCustom;
  if (all) {
    settings.default_proxy = engine_proxy(*all, settings.warnings);
  }
  if (http) {
    settings.scheme_proxies["http"] = engine_proxy(*http, settings.warnings);
  }
  if (https) {
    settings.scheme_proxies["https"] = engine_proxy(*https, settings.warnings);
  }
  if (bypass) {
    settings.ignore_hosts = ignore_hosts(bypass->value);
  }
  return settings;
}

void use_environment_proxies(WebKitWebContext* context) {
  const ProxySettings settings =
      read_proxy_settings([](const char* name) { return std::getenv(name); });
  for (const std::string& warning : settings.warnings) {
    std::cerr << warning << "\n";
  }
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
  switch (settings.mode) {
    case ProxySettings::Mode::kSystem:
      return;
    case ProxySettings::Mode::kDirect:
      webkit_website_data_manager_set_network_proxy_settings(
          manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
      return;
    case ProxySettings::Mode::kCustom:
      break;
  }
  std::vector<const char*> hosts;
  for (const std::string& host : settings.ignore_hosts) {
    hosts.push_back(host.c_str());
  }
  hosts.push_back(nullptr);
  const std::unique_ptr<WebKitNetworkProxySettings, decltype(&webkit_network_proxy_settings_free)>
      proxies(webkit_network_proxy_settings_new(
                  settings.default_proxy.empty() ? nullptr : settings.default_proxy.c_str(),
                  hosts.data()),
              &webkit_network_proxy_settings_free);
  for (const auto& [scheme, proxy] : settings.scheme_proxies) {
    webkit_network_proxy_settings_add_proxy_for_scheme(proxies.get(), scheme.c_str(),
                                                       proxy.c_str());
  }
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         proxies.get());
}

}  // namespace varnel::platform
