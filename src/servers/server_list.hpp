#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "url/url.hpp"

namespace varnel::servers {

// One saved server, named by its origin.
struct Server {
  std::string origin;
  std::string title;
  std::optional<std::string> last_url;

  // The URL the server's page opens at: the remembered page when it is still
  // on this origin, else the origin followed by "/".
  std::string start_url() const;

  // The title as the window and the switcher show it: a long one is cut to
  // 80 characters ending in "…", so that a title kept in the store cannot
  // make them slow to lay out or wider than the screen.
  std::string shown_title() const;

  // "{title} · {host}" with the shown title, or the host alone for an empty
  // title.
  std::string window_title() const;

  friend bool operator==(const Server&, const Server&) = default;
};

// The user's servers in their order, and the current one. Every rule acts on
// the first entry whose origin matches byte for byte: a list read from the
// store may repeat an origin.
struct ServerList {
  std::vector<Server> servers;
  std::optional<std::string> current;

  // Appends the server unless its origin is listed; makes it current either way.
  void add(Server server);
  // Makes a listed origin current; false when it is not listed.
  bool open(std::string_view origin);
  // Drops the entry; a removed current server passes to its successor, else
  // to its predecessor.
  void remove(std::string_view origin);
  // Records the page as the last one of the server on its origin, if listed.
  void remember_page(const url::Url& page);

  friend bool operator==(const ServerList&, const ServerList&) = default;
};

// The `servers` value of the store: an array of objects.
nlohmann::json servers_to_store(const std::vector<Server>& servers);

// Reads the `servers` value of the store; none when the value or any one of
// its elements does not read.
std::optional<std::vector<Server>> servers_from_store(const nlohmann::json& value);

// The list as page commands reply it: compact JSON, members in a fixed order.
std::string reply_json(const ServerList& list);

}  // namespace varnel::servers
