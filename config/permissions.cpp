#include "config/permissions.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace varnel::config {
namespace {

// A named permission of a catalog.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The permissions of one component, and the prefix under which pages call its commands.
struct Catalog {
  std::string key;
  std::string command_prefix;
  std::vector<Permission> permissions;
};

struct PermissionRef {
  std::string_view catalog;
  std::string_view identifier;
};

// Grants permissions to pages of matching windows or web views, local and/or remote.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<std::string> remote;
  std::vector<PermissionRef> permissions;
};

constexpr std::string_view kAppCatalog = "__app-acl__";
constexpr std::string_view kWindowCatalog = "window";

// "allow-{name}" and "deny-{name}" for each command, underscores as hyphens, sorted by
// identifier.
std::vector<Permission> allow_and_deny(const std::vector<std::string>& commands) {
  std::vector<Permission> permissions;
  for (const std::string& command : commands) {
    std::string name = command;
    std::replace(name.begin(), name.end(), '_', '-');
    permissions.push_back({"allow-" + name, {command}, {}});
    permissions.push_back({"deny-" + name, {}, {command}});
  }
  std::sort(permissions.begin(), permissions.end(),
            [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
  return permissions;
}

std::vector<Catalog> catalogs() {
  return {
      {std::string(kAppCatalog), "",
       allow_and_deny({"add_server", "list_servers", "open_server", "preview_server",
                       "remove_server", "server_count", "server_details", "show_server_switcher"})},
      // Only the window operations that pages use; every other shell operation has no
      // permission here, so no page can be granted it.
      {std::string(kWindowCatalog), "plugin:window|",
       allow_and_deny(
           {"close", "minimize", "toggle_maximize", "internal_toggle_maximize", "start_dragging"})},
  };
}

std::vector<Capability> capabilities() {
  return {
      {"server-pages",
       {"main"},
       {},
       true,
       {"https://*:*", "http://*:*"},
       {{kAppCatalog, "allow-server-count"},
        {kAppCatalog, "allow-show-server-switcher"},
        {kWindowCatalog, "allow-close"},
        {kWindowCatalog, "allow-minimize"},
        {kWindowCatalog, "allow-toggle-maximize"},
        {kWindowCatalog, "allow-internal-toggle-maximize"},
        {kWindowCatalog, "allow-start-dragging"}}},
      {"start-page",
       {"main"},
       {},
       true,
       {},
       {{kAppCatalog, "allow-add-server"},
        {kAppCatalog, "allow-list-servers"},
        {kAppCatalog, "allow-open-server"},
        {kAppCatalog, "allow-preview-server"},
        {kAppCatalog, "allow-remove-server"},
        {kAppCatalog, "allow-server-details"},
        {kWindowCatalog, "allow-close"},
        {kWindowCatalog, "allow-minimize"},
        {kWindowCatalog, "allow-toggle-maximize"}}},
  };
}

// The configuration is constant, so a dangling reference is a programming error.
[[noreturn]] void broken(std::string_view what) {
  std::cerr << "permission set: " << what << '\n';
  std::abort();
}

void append_entries(CommandTable& table, const std::string& key, const Capability& capability) {
  std::vector<PermissionEntry>& entries = table[key];
  const auto entry = [&capability] {
    PermissionEntry e;
    e.window_labels = capability.windows;
    e.webview_labels = capability.webviews;
    return e;
  };
  if (capability.local) {
    PermissionEntry local = entry();
    local.local = true;
    entries.push_back(std::move(local));
  }
  for (const std::string& text : capability.remote) {
    PermissionEntry remote = entry();
    remote.remote_pattern = text;
    remote.pattern = UrlPattern::compile(text);
    if (!remote.pattern) {
      broken("bad URL pattern " + text);
    }
    entries.push_back(std::move(remote));
  }
}

bool context_matches(const PermissionEntry& entry, const PageOrigin& origin,
                     const std::optional<url::Url>& url) {
  if (origin.local) {
    return entry.local;
  }
  return !entry.local && url && entry.pattern && entry.pattern->matches(*url);
}

bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [label](const std::string& p) { return label_matches(p, label); });
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last "*".
  std::size_t p = 0, l = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

std::optional<UrlPattern> UrlPattern::compile(std::string_view text) {
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) {
    return std::nullopt;
  }
  UrlPattern pattern;
  pattern.scheme = std::string(text.substr(0, separator));
  std::string_view rest = text.substr(separator + 3);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  pattern.path = path.empty() || path == "/" ? "*" : std::string(path);
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    pattern.host = std::string(authority);
    pattern.port = "";
  } else {
    pattern.host = std::string(authority.substr(0, colon));
    pattern.port = std::string(authority.substr(colon + 1));
  }
  if (pattern.host.empty()) {
    return std::nullopt;
  }
  return pattern;
}

bool UrlPattern::matches(const url::Url& url) const {
  return url.scheme == scheme && label_matches(host, url.hostname()) &&
         label_matches(port, url.port_text()) && label_matches(path, url.pathname());
}

PermissionSet PermissionSet::build() {
  const std::vector<Catalog> all = catalogs();
  std::vector<Capability> granted = capabilities();
  std::sort(granted.begin(), granted.end(),
            [](const Capability& a, const Capability& b) { return a.identifier < b.identifier; });

  PermissionSet set;
  for (const Capability& capability : granted) {
    for (const PermissionRef& ref : capability.permissions) {
      const auto catalog = std::find_if(all.begin(), all.end(),
                                        [&ref](const Catalog& c) { return c.key == ref.catalog; });
      if (catalog == all.end()) {
        broken("no catalog " + std::string(ref.catalog));
      }
      const auto permission =
          std::find_if(catalog->permissions.begin(), catalog->permissions.end(),
                       [&ref](const Permission& p) { return p.identifier == ref.identifier; });
      if (permission == catalog->permissions.end()) {
        broken("no permission " + std::string(ref.identifier) + " in " + catalog->key);
      }
      for (const std::string& command : permission->allow) {
        append_entries(set.allowed_, catalog->command_prefix + command, capability);
      }
      for (const std::string& command : permission->deny) {
        append_entries(set.denied_, catalog->command_prefix + command, capability);
      }
    }
  }
  return set;
}

std::vector<const PermissionEntry*> PermissionSet::check(std::string_view command,
                                                         std::string_view window_label,
                                                         std::string_view webview_label,
                                                         const PageOrigin& origin) const {
  std::optional<url::Url> url;
  if (!origin.local) {
    url = url::parse(origin.url);
  }
  const auto fits = [&](const PermissionEntry& entry) {
    return context_matches(entry, origin, url) &&
           (any_label_matches(entry.webview_labels, webview_label) ||
            any_label_matches(entry.window_labels, window_label));
  };

  // A denial needs only the context to match, not the labels.
  if (const auto denied = denied_.find(command); denied != denied_.end()) {
    for (const PermissionEntry& entry : denied->second) {
      if (context_matches(entry, origin, url)) {
        return {};
      }
    }
  }
  std::vector<const PermissionEntry*> matching;
  const auto allowed = allowed_.find(command);
  if (allowed == allowed_.end()) {
    return matching;
  }
  for (const PermissionEntry& entry : allowed->second) {
    if (fits(entry)) {
      matching.push_back(&entry);
    }
  }
  return matching;
}

std::string not_allowed_message(std::string_view command) {
  std::string message = "Command ";
  message += command;
  message += " not allowed by ACL";
  return message;
}

}  // namespace varnel::config
