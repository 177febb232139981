#pragma once

#include <functional>
#include <string>

#include "platform/store.hpp"
#include "servers/app_state.hpp"
#include "servers/server_list.hpp"
#include "util/result.hpp"

namespace varnel::desktop {

// Reads the saved list; anything unreadable gives an empty list.
servers::ServerList load_list(platform::StoreService& stores);

// Puts the list into the store and writes the store's file.
Result<void> save_list(platform::StoreService& stores, const servers::ServerList& list);

// A change applied to the locked list.
using Change = std::function<void(servers::ServerList&)>;

// Adds a new server (no last page yet) and makes it current.
Change add_change(std::string origin, std::string title);
Change remove_change(std::string origin);

// Applies the change in `state`, then saves a copy and returns it. A failed
// save leaves the change in `state` for the next save to write.
Result<servers::ServerList> update_list(platform::StoreService& stores, servers::AppState& state,
                                        const Change& change);

}  // namespace varnel::desktop
