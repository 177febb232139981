/*
 * Percent-encodes text one code point at a time, and decodes it back. An ASCII byte is encoded
 * only when the given EncodeSet holds it. A non-ASCII sequence is measured by the shared UTF-8
 * routine and has all its bytes encoded, or becomes the encoded U+FFFD when it is ill-formed.
 * Decoding turns each well-formed %XX into one byte.
 */
#include "url/percent_encode.hpp"

#include "util/utf8.hpp"

namespace varnel::url::detail {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Writes '%' and then two upper-case hex digits, high nibble first: 0xE9 gives "%E9".
void append_encoded_byte(std::string& out, unsigned char c) {
  out += '%';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 0xF];
}

}  // namespace

std::size_t utf8_sequence(std::string_view s, std::size_t i, bool& valid) {
  return utf8::sequence_length(s.substr(i), valid);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    bool valid = true;
    i += utf8_sequence(s, i, valid);
    if (!valid)
      return false;
  }
  return true;
}

std::size_t percent_encode_code_point(std::string& out, std::string_view s, std::size_t i,
                                      const EncodeSet& set) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    if (set.contains(c)) {
      append_encoded_byte(out, c);
    } else {
      out += static_cast<char>(c);
    }
    return 1;
  }
  bool valid = true;
  std::size_t len = utf8_sequence(s, i, valid);
  if (valid) {
    for (std::size_t k = 0; k < len; ++k)
      append_encoded_byte(out, static_cast<unsigned char>(s[i + k]));
  } else {
    out += "%EF%BF%BD";
  }
  // Advancing by the length of the maximal subpart means a truncated E2 82 costs one replacement,
  // not two.
  return len;
}

void percent_encode(std::string& out, std::string_view s, const EncodeSet& set) {
  for (std::size_t i = 0; i < s.size();)
    i += percent_encode_code_point(out, s, i, set);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' that is not followed by two hex digits, as in "%4" or "%zz", is copied as a literal
    // byte.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace varnel::url::detail
