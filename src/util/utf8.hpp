#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::utf8 {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes
};

// Decodes the UTF-8 sequence at the start of `text`. Overlong forms,
// surrogates and truncated sequences give none, so that no stray byte is
// mistaken for a character.
std::optional<CodePoint> decode_first(std::string_view text);

// Decodes the UTF-8 sequence that ends `text`.
std::optional<CodePoint> decode_last(std::string_view text);

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// The length of the UTF-8 sequence that starts `bytes` (not empty). When it is
// ill-formed, `valid` turns false and the length is that of its maximal
// subpart: the longest prefix that could still begin a valid sequence.
std::size_t sequence_length(std::string_view bytes, bool& valid);

// `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes U+FFFD,
// as the Encoding Standard's decoder does.
std::string to_valid(std::string_view bytes);

// `text` when it has at most `max_chars` characters (code points; each
// ill-formed subsequence counts as one); else its first `max_chars` - 1
// characters and "…". Only whole UTF-8 sequences are kept. `max_chars` is at
// least 1.
std::string shortened(std::string_view text, std::size_t max_chars);

}  // namespace varnel::utf8
