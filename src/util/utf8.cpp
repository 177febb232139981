/*
 * Decodes, measures, repairs and trims UTF-8 text. decode_first and decode_last read one strict
 * code point at either end of the text, and trim_white_space is built on them. sequence_length
 * measures one sequence, or its maximal ill-formed subpart, and both to_valid and shortened walk
 * the text with it, so each ill-formed run counts as one unit in both.
 */
#include "util/utf8.hpp"

namespace varnel::utf8 {

std::optional<CodePoint> decode_first(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    return CodePoint{lead, 1};
  }
  // The lead byte sets the total length, the payload bits it carries and the smallest value
  // allowed for that length. Continuation bytes (80 to BF) and F8 to FF give none. An overlong C0
  // 80 passes here, but the smallest check below rejects it, because 0 < 0x80.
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
  // Steps back over continuation bytes to the lead byte, then keeps the decode only if it reaches
  // exactly to the end. For C3 A9, length 2 finds C3 and decodes 2 bytes.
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

std::string_view trim_white_space(std::string_view text) {
  // decode_first gives none on an ill-formed sequence, so trimming also stops there and keeps
  // invalid bytes at an edge.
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

std::size_t sequence_length(std::string_view bytes, bool& valid) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  valid = true;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t needed = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  // The narrowed bounds apply only to the second byte and are reset after it. E0 80 therefore
  // stops at length 1 and leaves the 80 for the next call.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0)
      lower = 0xA0;  // overlong
    if (lead == 0xED)
      upper = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0)
      lower = 0x90;  // overlong
    if (lead == 0xF4)
      upper = 0x8F;  // above U+10FFFF
  } else {
    valid = false;
    return 1;
  }
  std::size_t length = 1;
  for (; needed > 0; --needed, ++length) {
    // Running out of input ends the subpart: E2 82 alone returns 2 with valid set to false.
    if (length >= bytes.size()) {
      valid = false;
      return length;
    }
    const auto byte = static_cast<unsigned char>(bytes[length]);
    if (byte < lower || byte > upper) {
      valid = false;
      return length;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return length;
}

std::string to_valid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    bool valid = true;
    const std::size_t length = sequence_length(bytes, valid);
    if (valid) {
      out.append(bytes.substr(0, length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(length);
  }
  return out;
}

std::string shortened(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  std::size_t cut = 0;
  for (std::size_t chars = 0; at < text.size(); ++chars) {
    // cut records where character max_chars - 1 ends, and the ellipsis replaces the rest. With
    // max_chars 3, "abcd" gives "ab…", while for "abc" the loop ends first and the text comes back
    // whole.
    if (chars == max_chars - 1) {
      cut = at;
    } else if (chars == max_chars) {
      std::string result(text.substr(0, cut));
      result += "\u2026";
      return result;
    }
    bool valid = true;
    at += sequence_length(text.substr(at), valid);
  }
  return std::string(text);
}

}  // namespace varnel::utf8
