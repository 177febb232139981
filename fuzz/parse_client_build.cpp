// Root pages: the search for the client build value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "instance/client_build.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  const auto build = varnel::instance::parse_client_build(page);
  if (build && (build->empty() || build->find('"') != std::string::npos)) {
    __builtin_trap();
  }
  return 0;
}
