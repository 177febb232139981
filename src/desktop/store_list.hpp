#pragma once

#include <functional>
#include <string>

#include "platform/app.hpp"
#include "platform/store.hpp"
#include "servers/app_state.hpp"
#include "servers/server_list.hpp"
#include "util/result.hpp"

namespace varnel::desktop {

// Reads the saved list through the app's store service; anything unreadable
// gives an empty list.
servers::ServerList load_list(const platform::App& app);

// Puts the list into the store and writes the store's file.
Result<void> save_list(const platform::App& app, const servers::ServerList& list);

// A change applied to the locked list.
using Change = std::function<void(servers::ServerList&)>;

// Adds a new server (no last page yet) and makes it current.
Change add_change(std::string origin, std::string title);
Change remove_change(std::string origin);

// Applies the change to the list in the app's AppState, then saves a copy and
// returns it. A failed save leaves the change in AppState for the next save
// to write.
Result<servers::ServerList> update_list(const platform::App& app, const Change& change);

}  // namespace varnel::desktop
