#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::url::detail {

// A set of ASCII bytes to percent-encode. Every non-ASCII code point is always encoded.
struct EncodeSet {
  std::uint64_t low = 0;   // bytes 0x00-0x3F
  std::uint64_t high = 0;  // bytes 0x40-0x7F

  constexpr bool contains(unsigned char c) const {
    if (c >= 0x80)
      return true;
    return c < 0x40 ? (low >> c) & 1 : (high >> (c - 0x40)) & 1;
  }
  constexpr EncodeSet with(std::string_view chars) const {
    EncodeSet s = *this;
    for (char ch : chars) {
      auto c = static_cast<unsigned char>(ch);
      if (c < 0x40) {
        s.low |= std::uint64_t{1} << c;
      } else {
        s.high |= std::uint64_t{1} << (c - 0x40);
      }
    }
    return s;
  }
};

// C0 controls and everything above U+007E.
inline constexpr EncodeSet kC0ControlSet{0xFFFF'FFFFull, std::uint64_t{1} << 0x3F};
inline constexpr EncodeSet kFragmentSet = kC0ControlSet.with(" \"<>`");
inline constexpr EncodeSet kQuerySet = kC0ControlSet.with(" \"#<>");
inline constexpr EncodeSet kSpecialQuerySet = kQuerySet.with("'");
inline constexpr EncodeSet kPathSet = kQuerySet.with("?^`{}");
inline constexpr EncodeSet kUserinfoSet = kPathSet.with("/:;=@[\\]^|");

// Length of the UTF-8 sequence at s[i]. `valid` is false for an ill-formed sequence,
// whose length is then that of its maximal subpart (at least 1), so that one U+FFFD
// stands for it as a UTF-8 decoder would produce.
std::size_t utf8_sequence(std::string_view s, std::size_t i, bool& valid);

bool is_valid_utf8(std::string_view s);

// Appends the code point starting at s[i], percent-encoded if `set` holds it, and
// returns how many bytes it took. Ill-formed input is encoded as U+FFFD.
std::size_t percent_encode_code_point(std::string& out, std::string_view s, std::size_t i,
                                      const EncodeSet& set);

void percent_encode(std::string& out, std::string_view s, const EncodeSet& set);

std::string percent_decode(std::string_view s);

// The value of an ASCII hex digit, or -1.
int hex_value(char c);

}  // namespace varnel::url::detail
