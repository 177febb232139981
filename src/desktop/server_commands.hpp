#pragma once

#include <string>

#include "platform/app.hpp"
#include "util/result.hpp"

namespace varnel::desktop {

// A command's reply as JSON text, or the message it rejects with.
using Reply = Result<std::string>;

// The page commands that wait for servers or for the GUI thread; each runs as
// a task of the async run time.
Reply preview_server(const platform::App& app, const std::string& address);
Reply add_server(const platform::App& app, const std::string& address);
Reply open_server(const platform::App& app, const std::string& origin);
Reply remove_server(const platform::App& app, const std::string& origin);
Reply server_details(const platform::App& app, const std::string& origin);

}  // namespace varnel::desktop
