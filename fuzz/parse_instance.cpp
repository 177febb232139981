// Instance bodies: the strict reader, the Markdown flattening and the reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "instance/instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto info = varnel::instance::parse_instance("https://a.example", body);
  if (!info) {
    return 0;
  }
  // The description is one line: no white space at its ends, no two spaces.
  const std::string& text = info->description;
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) {
    __builtin_trap();
  }
  if (text.find("  ") != std::string::npos || text.find('\n') != std::string::npos) {
    __builtin_trap();
  }
  if (info->image && !info->image->starts_with("http://") &&
      !info->image->starts_with("https://")) {
    __builtin_trap();
  }
  (void)varnel::instance::to_reply_json(*info);
  return 0;
}
