#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.hpp"

// Which native commands a page may call, decided by where the page comes from.
namespace varnel::config {

// Where the calling page's committed document comes from.
struct PageOrigin {
  bool local = false;  // a document of the app scheme in web view "start"
  std::string url;     // the remote page's document URL
};

// A URL pattern "scheme://host[:port][/path]", compiled once. The scheme must match exactly;
// host, port and path are shell-style wildcards over the URL's serialised parts. The path is
// "*" when missing, empty or "/"; a missing port means the scheme's default port.
struct UrlPattern {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;

  static std::optional<UrlPattern> compile(std::string_view text);
  bool matches(const url::Url& url) const;
};

struct PermissionEntry {
  bool local = false;                       // execution context: local, or remote by pattern
  std::string remote_pattern;               // the text of `pattern` when remote
  std::vector<std::string> window_labels;   // shell-style wildcard patterns
  std::vector<std::string> webview_labels;  // shell-style wildcard patterns
  std::optional<UrlPattern> pattern;        // compiled from remote_pattern
};

using CommandTable = std::map<std::string, std::vector<PermissionEntry>, std::less<>>;

class PermissionSet {
 public:
  // The program's set, resolved from its capabilities.
  static PermissionSet build();

  // The matching allowed entries; empty means refused.
  std::vector<const PermissionEntry*> check(std::string_view command, std::string_view window_label,
                                            std::string_view webview_label,
                                            const PageOrigin& origin) const;

  const CommandTable& allowed() const { return allowed_; }
  const CommandTable& denied() const { return denied_; }

 private:
  CommandTable allowed_;
  CommandTable denied_;
};

// The rejection text of a refused call.
std::string not_allowed_message(std::string_view command);

// Shell-style wildcard match: "*" any run, "?" any one byte.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace varnel::config
