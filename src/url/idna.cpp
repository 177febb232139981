#include "url/idna.hpp"

#include <unicode/uidna.h>

#include <array>
#include <climits>
#include <cstdint>

namespace varnel::url::detail {

namespace {

// Opened once and shared: a UTS #46 instance is immutable and safe for concurrent use.
// Never closed, so that parsing from other static destructors stays valid.
const UIDNA* uts46() {
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

// ICU always reports these; URL hosts run with the checks behind them turned off.
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
}

// Pure ASCII without punycode labels: UTS #46 then only lower-cases, so ICU can be skipped.
bool ascii_only_lowercasing(std::string_view domain) {
  bool label_start = true;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    char c = domain[i];
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
    if (label_start && domain.size() - i >= 4 && ascii_lower(domain[i]) == 'x' &&
        ascii_lower(domain[i + 1]) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-') {
      return false;
    }
    label_start = c == '.';
  }
  return true;
}

std::optional<std::string> icu_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > INT32_MAX)
    return std::nullopt;
  auto length = static_cast<std::int32_t>(domain.size());

  std::array<char, 256> stack_buffer;
  std::string heap_buffer;
  char* dest = stack_buffer.data();
  std::int32_t capacity = stack_buffer.size();
  for (;;) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t written =
        uidna_nameToASCII_UTF8(idna, domain.data(), length, dest, capacity, &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && dest == stack_buffer.data()) {
      heap_buffer.resize(static_cast<std::size_t>(written));
      dest = heap_buffer.data();
      capacity = written;
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0)
      return std::nullopt;
    return std::string(dest, static_cast<std::size_t>(written));
  }
}

}  // namespace

// -> domain to ASCII, https://url.spec.whatwg.org/#concept-domain-to-ascii
// Not strict: no STD3 rules, no DNS length check.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::optional<std::string> result;
  if (ascii_only_lowercasing(domain)) {
    result.emplace(domain);
    for (char& c : *result)
      c = ascii_lower(c);
  } else {
    result = icu_to_ascii(domain);
  }
  if (result && result->empty())
    return std::nullopt;
  return result;
}

}  // namespace varnel::url::detail
