#include "servers/origin.hpp"

#include <cstddef>

#include "url/url.hpp"

namespace varnel::servers {
namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;
};

// Decodes the UTF-8 sequence at the start of `text`. Overlong forms,
// surrogates and truncated sequences give none, so that no stray byte is
// mistaken for white space.
std::optional<CodePoint> decode_first(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    return CodePoint{lead, 1};
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
    smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      return std::nullopt;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return CodePoint{value, length};
}

std::optional<CodePoint> decode_last(std::string_view text) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const auto byte = static_cast<unsigned char>(text[text.size() - length]);
    if ((byte & 0xC0) == 0x80) {
      continue;
    }
    const auto code_point = decode_first(text.substr(text.size() - length));
    if (code_point && code_point->length == length) {
      return code_point;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (true) {
    const auto first = decode_first(text);
    if (!first || !is_white_space(first->value)) {
      break;
    }
    text.remove_prefix(first->length);
  }
  while (true) {
    const auto last = decode_last(text);
    if (!last || !is_white_space(last->value)) {
      break;
    }
    text.remove_suffix(last->length);
  }
  return text;
}

}  // namespace

std::optional<std::string> normalize_address(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  std::string candidate;
  if (trimmed.find("://") != std::string_view::npos) {
    candidate = trimmed;
  } else {
    candidate.reserve(trimmed.size() + 8);
    candidate = "https://";
    candidate += trimmed;
  }
  const auto url = url::parse(candidate);
  if (!url) {
    return std::nullopt;
  }
  if (url->scheme != "https" && url->scheme != "http") {
    return std::nullopt;
  }
  if (!url->host || url->host->empty()) {
    return std::nullopt;
  }
  return url->origin();
}

std::string_view host_of(std::string_view origin) {
  const auto separator = origin.find("://");
  if (separator == std::string_view::npos) {
    return origin;
  }
  return origin.substr(separator + 3);
}

}  // namespace varnel::servers
