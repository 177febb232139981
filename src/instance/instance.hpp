#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace varnel::instance {

// What a server says about itself at its instance endpoint.
struct InstanceInfo {
  std::string origin;                // of the final response, after redirects
  std::string title;                 // as sent, possibly empty
  std::string description;           // the Markdown description flattened to one line
  std::optional<std::string> image;  // an http or https URL

  friend bool operator==(const InstanceInfo&, const InstanceInfo&) = default;
};

enum class InstanceError : std::uint8_t {
  Unreachable = 0,  // no complete answer came
  NotAServer = 1,   // an answer, but not instance metadata
};

using InstanceResult = std::variant<InstanceInfo, InstanceError>;

// Reads an instance body answered from `origin`; none when the body does not
// read as instance metadata.
std::optional<InstanceInfo> parse_instance(std::string_view origin, std::string_view body);

// Asks "{origin}/api/v1/instance". Blocks the calling thread.
InstanceResult fetch_instance(std::string_view origin);

// The reply of the preview: compact JSON with the keys origin, title,
// description and image, in this order.
std::string to_reply_json(const InstanceInfo& info);

}  // namespace varnel::instance
