#include "desktop/server_commands.hpp"

namespace varnel::desktop {
namespace {

Reply not_yet(const std::string& command) {
  return fail(command + " is not available yet.");
}

}  // namespace

Reply preview_server(const platform::App&, const std::string&) {
  return not_yet("preview_server");
}

Reply add_server(const platform::App&, const std::string&) {
  return not_yet("add_server");
}

Reply open_server(const platform::App&, const std::string&) {
  return not_yet("open_server");
}

Reply remove_server(const platform::App&, const std::string&) {
  return not_yet("remove_server");
}

Reply server_details(const platform::App&, const std::string&) {
  return not_yet("server_details");
}

}  // namespace varnel::desktop
