/*
 * Builds the string forms of a Url from its fields. href_without_fragment assembles the scheme,
 * authority, path and query, and href adds the fragment. The other accessors each give one part,
 * and pathname shares append_path with href so that both write the path the same way.
 */
#include "url/url.hpp"

namespace varnel::url {

namespace {

void append_path(std::string& out, const Url& url) {
  // An opaque path is written exactly as stored, with no '/' added.
  if (url.has_opaque_path) {
    out += url.opaque_path;
    return;
  }
  for (const auto& segment : url.path) {
    out += '/';
    out += segment;
  }
}

}  // namespace

std::string Url::href_without_fragment() const {
  std::string out;
  out.reserve(scheme.size() + username.size() + password.size() + 64);
  out += scheme;
  out += ':';
  if (host) {
    out += "//";
    if (includes_credentials()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    // Without this, "web+demo:/.//not-a-host/" would reparse with "not-a-host" as its host.
    out += "/.";
  }
  append_path(out, *this);
  if (query) {
    out += '?';
    out += *query;
  }
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string Url::protocol() const {
  return scheme + ":";
}

std::string Url::hostname() const {
  return host.value_or("");
}

std::string Url::host_and_port() const {
  if (!host)
    return "";
  if (!port)
    return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::port_text() const {
  return port ? std::to_string(*port) : "";
}

std::string Url::pathname() const {
  std::string out;
  append_path(out, *this);
  return out;
}

// An empty query gives "" here, although href_without_fragment still writes its '?'.
std::string Url::search() const {
  return query && !query->empty() ? "?" + *query : "";
}

std::string Url::hash() const {
  return fragment && !fragment->empty() ? "#" + *fragment : "";
}

}  // namespace varnel::url
