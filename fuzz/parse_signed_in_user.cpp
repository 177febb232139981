// Profile bodies: the nested records, the account choice and the avatar.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "profile/signed_in_user.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto user = varnel::profile::parse_signed_in_user(body);
  if (!user) {
    return 0;
  }
  if (user->avatar && !user->avatar->starts_with("http://") &&
      !user->avatar->starts_with("https://")) {
    __builtin_trap();
  }
  (void)varnel::profile::to_json(*user);
  return 0;
}
