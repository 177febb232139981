/*
 * Reads and writes the server list in the store named kStoreName, under the keys "servers" and
 * "current". update_list applies a Change to the shared list in AppState while it is locked,
 * returns a copy, and saves that copy after the lock is gone. As a result, the file write never
 * runs under the AppState lock.
 */
#include "desktop/store_list.hpp"

#include <iostream>
#include <utility>

#include "desktop/identity.hpp"

namespace varnel::desktop {
namespace {

using nlohmann::json;
using servers::ServerList;

// Saves, and says so when the save had to keep a copy of an unusable file.
Result<void> save_store(platform::Store& store) {
  // The save result is returned as it is; a kept copy of an unusable file is only reported.
  Result<void> saved = store.save();
  if (const auto kept = store.take_kept_copy()) {
    const std::string line = "cannot read the server list: " + kept->cause + "; kept a copy as " +
                             kept->path.string() + "\n";
    std::cerr << line;
  }
  return saved;
}

}  // namespace

ServerList load_list(const platform::App& app) {
  ServerList list;
  auto store = app.state<platform::StoreService>()->open(kStoreName);
  if (!store) {
    return list;
  }
  // If "servers" cannot be read, the list stays empty and the store is told to keep the original;
  // save_store reports that copy on the next save.
  if (const auto value = (*store)->get("servers")) {
    if (auto servers = servers::servers_from_store(*value)) {
      list.servers = std::move(*servers);
    } else {
      (*store)->keep_original("the servers cannot be read");
    }
  }
  // A "current" that is missing or not a string leaves no current server.
  if (const auto current = (*store)->get("current"); current && current->is_string()) {
    list.open(current->get<std::string>());
  }
  return list;
}

Result<void> save_list(const platform::App& app, const ServerList& list) {
  auto store = app.state<platform::StoreService>()->open(kStoreName);
  if (!store) {
    return fail(store.error());
  }
  (*store)->set("servers", servers::servers_to_store(list.servers));
  (*store)->set("current", list.current ? json(*list.current) : json(nullptr));
  return save_store(**store);
}

Change add_change(std::string origin, std::string title) {
  // The Server is captured by value, so the change can run later on the GUI thread. It has no last
  // page yet.
  return [server = servers::Server{std::move(origin), std::move(title), std::nullopt}](
             ServerList& list) { list.add(server); };
}

Change remove_change(std::string origin) {
  return [origin = std::move(origin)](ServerList& list) { list.remove(origin); };
}

Result<ServerList> update_list(const platform::App& app, const Change& change) {
  // The change and the copy both happen while the list is locked.
  ServerList copy = app.state<servers::AppState>()->with_list([&change](ServerList& list) {
    change(list);
    return list;
  });
  if (auto saved = save_list(app, copy); !saved) {
    return fail(saved.error());
  }
  return copy;
}

}  // namespace varnel::desktop
