// Hosts: the host parser and the parsers and serialisers of what it may find.
// Each algorithm is headed with its name and section in the WHATWG URL Standard;
// numbers such as "6.5" are its steps. Validation errors that do not fail the
// parse are not reported.

#include "url/host.hpp"

#include <array>
#include <cstdint>

#include "url/idna.hpp"
#include "url/percent_encode.hpp"

namespace varnel::url::detail {

namespace {

using Ipv6Address = std::array<std::uint16_t, 8>;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_forbidden_host_code_point(char c) {
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(c) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(char c) {
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// ---- IPv6 ----

// -> IPv6 parser, https://url.spec.whatwg.org/#concept-ipv6-parser
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) { return i < n ? input[i] : '\0'; };
  auto at_end = [&] { return p >= n; };

  // 5
  if (at(p) == ':') {
    if (at(p + 1) != ':')
      return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }

  // 6
  while (!at_end()) {
    if (piece_index == 8)
      return std::nullopt;
    if (input[p] == ':') {
      if (compress)
        return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }

    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && !at_end() && hex_value(input[p]) >= 0) {
      value = value * 0x10 + static_cast<std::uint32_t>(hex_value(input[p]));
      ++p;
      ++length;
    }

    if (!at_end() && input[p] == '.') {
      // 6.5: embedded IPv4 in the last two pieces.
      if (length == 0)
        return std::nullopt;
      p -= length;
      if (piece_index > 6)
        return std::nullopt;
      int numbers_seen = 0;
      while (!at_end()) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at_end() || !is_digit(input[p]))
          return std::nullopt;
        while (!at_end() && is_digit(input[p])) {
          auto number = static_cast<std::uint32_t>(input[p] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255)
            return std::nullopt;
          ++p;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4)
          ++piece_index;
      }
      if (numbers_seen != 4)
        return std::nullopt;
      break;
    } else if (!at_end() && input[p] == ':') {
      ++p;
      if (at_end())
        return std::nullopt;
    } else if (!at_end()) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }

  // 7: the pieces after "::" move to the end.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// -> IPv6 serializer, https://url.spec.whatwg.org/#concept-ipv6-serializer
// With the brackets the host serialiser adds.
std::string serialize_ipv6(const Ipv6Address& address) {
  // 2, 3: the first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < 8 && address[i] == 0)
      ++i;
    if (i - start > best_length) {
      best_length = i - start;
      compress = start;
    }
  }

  static constexpr char kHexLower[] = "0123456789abcdef";
  std::string output = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0)
      continue;
    ignore0 = false;
    if (compress == i) {
      output += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (address[i] >> shift) & 0xF;
      if (leading && digit == 0 && shift != 0)
        continue;
      leading = false;
      output += kHexLower[digit];
    }
    if (i != 7)
      output += ':';
  }
  output += ']';
  return output;
}

// ---- IPv4 ----

// Large enough that anything above it is out of range for every part position.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 33;

// -> IPv4 number parser, https://url.spec.whatwg.org/#ipv4-number-parser
// Saturates at kIpv4NumberCap so that absurdly long numbers cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty())
    return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty())
    return 0;

  std::uint64_t output = 0;
  for (char c : input) {
    int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix)
      return std::nullopt;
    output = output * radix + static_cast<unsigned>(digit);
    if (output > kIpv4NumberCap)
      output = kIpv4NumberCap;
  }
  return output;
}

std::string_view last_part(std::string_view input) {
  std::size_t dot = input.rfind('.');
  return dot == std::string_view::npos ? input : input.substr(dot + 1);
}

// -> ends in a number checker, https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
  std::string_view last = last_part(input);
  if (last.empty()) {
    // One trailing dot is allowed: "1.2.3.4." is still an address.
    if (input.empty())
      return false;
    input.remove_suffix(1);
    last = last_part(input);
  }
  bool all_digits = !last.empty();
  for (char c : last)
    all_digits = all_digits && is_digit(c);
  return all_digits || parse_ipv4_number(last).has_value();
}

// -> IPv4 parser, https://url.spec.whatwg.org/#concept-ipv4-parser
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;

  // 1 to 5
  if (!input.empty() && input.back() == '.')
    input.remove_suffix(1);
  for (std::size_t start = 0;;) {
    std::size_t dot = input.find('.', start);
    std::string_view part = input.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == 4)
      return std::nullopt;
    auto number = parse_ipv4_number(part);
    if (!number)
      return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }

  // 7, 8
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255)
      return std::nullopt;
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count))))
    return std::nullopt;

  // 9 to 12
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i)
    ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// -> IPv4 serializer, https://url.spec.whatwg.org/#concept-ipv4-serializer
std::string serialize_ipv4(std::uint32_t address) {
  std::string output;
  for (int shift = 24; shift >= 0; shift -= 8) {
    output += std::to_string((address >> shift) & 0xFF);
    if (shift != 0)
      output += '.';
  }
  return output;
}

// ---- opaque hosts and domains ----

// -> opaque-host parser, https://url.spec.whatwg.org/#concept-opaque-host-parser
std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(c))
      return std::nullopt;
  }
  std::string output;
  percent_encode(output, input, kC0ControlSet);
  return output;
}

}  // namespace

// -> host parser, https://url.spec.whatwg.org/#concept-host-parser
// Each kind of host leaves here serialised, as the host serializer would:
// https://url.spec.whatwg.org/#concept-host-serializer
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  // 1
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']')
      return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address)
      return std::nullopt;
    return serialize_ipv6(*address);
  }

  // 2
  if (is_opaque)
    return parse_opaque_host(input);

  // A decoded byte sequence that is not UTF-8 would turn into U+FFFD, which UTS #46
  // disallows, so it fails here directly.
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain))
    return std::nullopt;

  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain)
    return std::nullopt;
  for (char c : *ascii_domain) {
    if (is_forbidden_domain_code_point(c))
      return std::nullopt;
  }

  if (ends_in_a_number(*ascii_domain)) {
    auto address = parse_ipv4(*ascii_domain);
    if (!address)
      return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii_domain;
}

}  // namespace varnel::url::detail
