/*
 * Keeps the user's saved servers in order together with the origin of the current one, and
 * converts them to and from the store's JSON and the compact reply sent to pages. Every lookup
 * goes through find_origin, so each rule acts on the first entry with a byte-equal origin.
 * remember_page and start_url work as a pair: a page is recorded only for a listed web origin, and
 * it is reused only while it still parses to that origin.
 */
#include "servers/server_list.hpp"

#include <algorithm>
#include <utility>

#include "servers/origin.hpp"
#include "util/utf8.hpp"

namespace varnel::servers {
namespace {

using nlohmann::json;

// Characters (code points) of a title that the window and the switcher show.
constexpr std::size_t kMaxShownChars = 80;

// A template so the same search yields a mutable iterator for add, remove and remember_page and a
// const one where only presence matters.
template <class Servers>
auto find_origin(Servers& servers, std::string_view origin) {
  return std::find_if(servers.begin(), servers.end(),
                      [origin](const Server& server) { return server.origin == origin; });
}

// Callers have already rejected other types, so only a JSON null reaches the nullopt branch.
std::optional<std::string> read_last_url(const json& value) {
  return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
}

// A missing last_url reads as none, as does a null one; any other type rejects the whole entry.
// Keys other than these three are ignored.
std::optional<Server> read_object(const json& object) {
  const auto origin = object.find("origin");
  const auto title = object.find("title");
  if (origin == object.end() || !origin->is_string() || title == object.end() ||
      !title->is_string()) {
    return std::nullopt;
  }
  Server server{origin->get<std::string>(), title->get<std::string>(), std::nullopt};
  if (const auto last_url = object.find("last_url"); last_url != object.end()) {
    if (!last_url->is_string() && !last_url->is_null()) {
      return std::nullopt;
    }
    server.last_url = read_last_url(*last_url);
  }
  return server;
}

std::optional<Server> read_array(const json& array) {
  if (array.size() < 2 || array.size() > 3 || !array[0].is_string() || !array[1].is_string()) {
    return std::nullopt;
  }
  Server server{array[0].get<std::string>(), array[1].get<std::string>(), std::nullopt};
  if (array.size() == 3) {
    if (!array[2].is_string() && !array[2].is_null()) {
      return std::nullopt;
    }
    server.last_url = read_last_url(array[2]);
  }
  return server;
}

void append_string(std::string& out, std::string_view text) {
  // Replacing bad UTF-8 keeps the reply from ever failing.
  out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A blob: document shares its server's origin but dies with
// the run: reopened at the next start it would be a dead page without the
// switcher, and the borderless window would leave the user no way out.
bool is_web_page(const url::Url& page) {
  return page.scheme == "http" || page.scheme == "https";
}

}  // namespace

std::string Server::start_url() const {
  if (last_url) {
    const auto parsed = url::parse(*last_url);
    if (parsed && is_web_page(*parsed) && parsed->origin() == origin) {
      return *last_url;
    }
  }
  return origin + "/";
}

std::string Server::shown_title() const {
  return utf8::shortened(title, kMaxShownChars);
}

std::string Server::window_title() const {
  const std::string_view host = host_of(origin);
  if (title.empty()) {
    return std::string(host);
  }
  std::string result = shown_title();
  result += " \u00B7 ";
  result += host;
  return result;
}

void ServerList::add(Server server) {
  // Set before the lookup, so adding an origin that is already listed still switches to it without
  // appending a duplicate.
  current = server.origin;
  if (find_origin(servers, server.origin) == servers.end()) {
    servers.push_back(std::move(server));
  }
}

bool ServerList::open(std::string_view origin) {
  if (find_origin(servers, origin) == servers.end()) {
    return false;
  }
  current = std::string(origin);
  return true;
}

void ServerList::remove(std::string_view origin) {
  const auto found = find_origin(servers, origin);
  if (found == servers.end()) {
    return;
  }
  // The index is kept because erasing invalidates `found`.
  const auto position = static_cast<std::size_t>(found - servers.begin());
  // Compare before erasing: `origin` may view the erased entry's text.
  const bool was_current = current == origin;
  servers.erase(found);
  if (!was_current) {
    return;
  }
  // After erasing, the successor sits at the old index. For [a, b, c], removing current b picks c;
  // removing current c finds index 2 out of range and picks b; removing the last entry leaves
  // none.
  if (position < servers.size()) {
    current = servers[position].origin;
  } else if (!servers.empty()) {
    current = servers.back().origin;
  } else {
    current.reset();
  }
}

void ServerList::remember_page(const url::Url& page) {
  if (!is_web_page(page)) {
    return;
  }
  const auto found = find_origin(servers, page.origin());
  if (found != servers.end()) {
    found->last_url = page.href();
  }
}

json servers_to_store(const std::vector<Server>& servers) {
  json array = json::array();
  for (const Server& server : servers) {
    json object = {{"origin", server.origin}, {"title", server.title}};
    if (server.last_url) {
      object["last_url"] = *server.last_url;
    }
    array.push_back(std::move(object));
  }
  return array;
}

// One unreadable element fails the whole list, and so does an element that is neither an object
// nor an array.
std::optional<std::vector<Server>> servers_from_store(const json& value) {
  if (!value.is_array()) {
    return std::nullopt;
  }
  std::vector<Server> servers;
  servers.reserve(value.size());
  for (const json& element : value) {
    std::optional<Server> server;
    if (element.is_object()) {
      server = read_object(element);
    } else if (element.is_array()) {
      server = read_array(element);
    }
    if (!server) {
      return std::nullopt;
    }
    servers.push_back(std::move(*server));
  }
  return servers;
}

// An empty list with no current server gives {"servers":[],"current":null}.
std::string reply_json(const ServerList& list) {
  std::string out;
  out.reserve(128);
  out += "{\"servers\":[";
  bool first = true;
  for (const Server& server : list.servers) {
    if (!first) {
      out += ',';
    }
    first = false;
    out += "{\"origin\":";
    append_string(out, server.origin);
    out += ",\"title\":";
    append_string(out, server.title);
    if (server.last_url) {
      out += ",\"last_url\":";
      append_string(out, *server.last_url);
    }
    out += '}';
  }
  out += "],\"current\":";
  if (list.current) {
    append_string(out, *list.current);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace varnel::servers
