// The basic URL parser: a state machine over the input's bytes. Input is made
// well-formed UTF-8 first, so every non-ASCII byte belongs to a whole code point and
// no delimiter can occur inside one.
//
// Each state below is headed with its name and section in the WHATWG URL Standard,
// and numbers such as "2.5" are the steps of that section. No state override: this
// program never sets one component of a parsed URL, so those steps are left out,
// and validation errors that do not fail the parse are not reported.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/host.hpp"
#include "url/percent_encode.hpp"
#include "url/url.hpp"

namespace varnel::url {

namespace {

using detail::EncodeSet;

constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
char to_lower(int c) {
  return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 0x20 : c);
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
    return false;
  if (s.size() == 2)
    return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(static_cast<unsigned char>(a[i])) != lower[i])
      return false;
  }
  return true;
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

class Parser {
 public:
  Parser(std::string_view input, const Url* base) : input_(input), base_(base) {}

  // The state machine's loop: basic URL parser step 9.
  std::optional<Url> run() {
    const auto end = static_cast<std::ptrdiff_t>(input_.size());
    for (;; ++p_) {
      int c = p_ < end ? static_cast<unsigned char>(input_[p_]) : kEof;
      if (!step(c))
        return std::nullopt;
      if (p_ >= end)
        break;
    }
    return std::move(url_);
  }

 private:
  // Each state returns false when the input is not a valid URL.
  bool step(int c) {
    switch (state_) {
      case State::kSchemeStart:
        return scheme_start(c);
      case State::kScheme:
        return scheme(c);
      case State::kNoScheme:
        return no_scheme(c);
      case State::kSpecialRelativeOrAuthority:
        return special_relative_or_authority(c);
      case State::kPathOrAuthority:
        return path_or_authority(c);
      case State::kRelative:
        return relative(c);
      case State::kRelativeSlash:
        return relative_slash(c);
      case State::kSpecialAuthoritySlashes:
        return special_authority_slashes(c);
      case State::kSpecialAuthorityIgnoreSlashes:
        return special_authority_ignore_slashes(c);
      case State::kAuthority:
        return authority(c);
      case State::kHost:
        return host(c);
      case State::kPort:
        return port(c);
      case State::kFile:
        return file(c);
      case State::kFileSlash:
        return file_slash(c);
      case State::kFileHost:
        return file_host(c);
      case State::kPathStart:
        return path_start(c);
      case State::kPath:
        return path(c);
      case State::kOpaquePath:
        return opaque_path(c);
      case State::kQuery:
        return query(c);
      case State::kFragment:
        return fragment(c);
    }
    return false;
  }

  // -> scheme start state, https://url.spec.whatwg.org/#scheme-start-state
  bool scheme_start(int c) {
    if (is_alpha(c)) {
      buffer_ += to_lower(c);
      state_ = State::kScheme;
    } else {
      state_ = State::kNoScheme;
      --p_;
    }
    return true;
  }

  // -> scheme state, https://url.spec.whatwg.org/#scheme-state
  bool scheme(int c) {
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += to_lower(c);
      return true;
    }
    if (c != ':') {
      // 3: not a scheme after all; start over as a relative reference.
      buffer_.clear();
      state_ = State::kNoScheme;
      p_ = -1;
      return true;
    }
    // 2: c is ':'.
    set_scheme(buffer_);
    buffer_.clear();
    if (is_file_) {
      state_ = State::kFile;
    } else if (special_ && base_ != nullptr && base_->scheme == url_.scheme) {
      state_ = State::kSpecialRelativeOrAuthority;
    } else if (special_) {
      state_ = State::kSpecialAuthoritySlashes;
    } else if (remaining_starts_with('/')) {
      state_ = State::kPathOrAuthority;
      ++p_;
    } else {
      url_.has_opaque_path = true;
      state_ = State::kOpaquePath;
    }
    return true;
  }

  // -> no scheme state, https://url.spec.whatwg.org/#no-scheme-state
  bool no_scheme(int c) {
    if (base_ == nullptr || (base_->has_opaque_path && c != '#'))
      return false;
    if (base_->has_opaque_path) {
      set_scheme(base_->scheme);
      url_.has_opaque_path = true;
      url_.opaque_path = base_->opaque_path;
      url_.query = base_->query;
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else {
      state_ = base_->scheme == "file" ? State::kFile : State::kRelative;
      --p_;
    }
    return true;
  }

  // -> special relative or authority state,
  //    https://url.spec.whatwg.org/#special-relative-or-authority-state
  bool special_relative_or_authority(int c) {
    if (c == '/' && remaining_starts_with('/')) {
      state_ = State::kSpecialAuthorityIgnoreSlashes;
      ++p_;
    } else {
      state_ = State::kRelative;
      --p_;
    }
    return true;
  }

  // -> path or authority state, https://url.spec.whatwg.org/#path-or-authority-state
  bool path_or_authority(int c) {
    if (c == '/') {
      state_ = State::kAuthority;
    } else {
      state_ = State::kPath;
      --p_;
    }
    return true;
  }

  // -> relative state, https://url.spec.whatwg.org/#relative-state
  bool relative(int c) {
    set_scheme(base_->scheme);
    if (c == '/' || (special_ && c == '\\')) {
      state_ = State::kRelativeSlash;
      return true;
    }
    // 5
    copy_authority_from_base();
    continue_from_base_path(c, /*file=*/false);
    return true;
  }

  // The base's path and query carry over until the input starts its own: a
  // query, a fragment, or a path resolved against the base's. Relative state
  // steps 5.1 to 5.4 and file state steps 4.1 to 4.4, which differ only in the
  // drive letter.
  void continue_from_base_path(int c, bool file) {
    url_.path = base_->path;
    url_.query = base_->query;
    if (c == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else if (c != kEof) {
      url_.query.reset();
      if (file && starts_with_windows_drive_letter(rest())) {
        // A drive letter starts a new absolute path rather than resolving against the base.
        url_.path.clear();
      } else {
        shorten_path();
      }
      state_ = State::kPath;
      --p_;
    }
  }

  // -> relative slash state, https://url.spec.whatwg.org/#relative-slash-state
  bool relative_slash(int c) {
    if (special_ && (c == '/' || c == '\\')) {
      state_ = State::kSpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      state_ = State::kAuthority;
    } else {
      copy_authority_from_base();
      state_ = State::kPath;
      --p_;
    }
    return true;
  }

  // -> special authority slashes state,
  //    https://url.spec.whatwg.org/#special-authority-slashes-state
  bool special_authority_slashes(int c) {
    state_ = State::kSpecialAuthorityIgnoreSlashes;
    if (c == '/' && remaining_starts_with('/')) {
      ++p_;
    } else {
      --p_;
    }
    return true;
  }

  // -> special authority ignore slashes state,
  //    https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
  bool special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') {
      state_ = State::kAuthority;
      --p_;
    }
    return true;
  }

  // -> authority state, https://url.spec.whatwg.org/#authority-state
  bool authority(int c) {
    if (c == '@') {
      // 1: only the last '@' ends the userinfo; earlier ones are part of it.
      if (at_sign_seen_)
        userinfo_target() += "%40";
      at_sign_seen_ = true;
      for (std::size_t i = 0; i < buffer_.size();) {
        if (buffer_[i] == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          ++i;
          continue;
        }
        i += detail::percent_encode_code_point(userinfo_target(), buffer_, i, detail::kUserinfoSet);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      // 2
      if (at_sign_seen_ && buffer_.empty())
        return false;
      // Rewind so that the host state reads what followed the userinfo.
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::kHost;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  // -> host state, https://url.spec.whatwg.org/#host-state
  bool host(int c) {
    if (c == ':' && !inside_brackets_) {
      // 2: a port follows.
      if (buffer_.empty())
        return false;
      if (!set_host_from_buffer())
        return false;
      state_ = State::kPort;
    } else if (ends_authority(c)) {
      // 3
      --p_;
      if (special_ && buffer_.empty())
        return false;
      if (!set_host_from_buffer())
        return false;
      state_ = State::kPathStart;
    } else {
      if (c == '[')
        inside_brackets_ = true;
      if (c == ']')
        inside_brackets_ = false;
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  // -> port state, https://url.spec.whatwg.org/#port-state
  bool port(int c) {
    if (is_digit(c)) {
      buffer_ += static_cast<char>(c);
      return true;
    }
    if (!ends_authority(c))
      return false;  // 3
    if (!buffer_.empty()) {
      // 2.1
      std::uint32_t value = 0;
      for (char digit : buffer_) {
        value = value * 10 + static_cast<std::uint32_t>(digit - '0');
        if (value > 0xFFFF)
          return false;
      }
      auto port = static_cast<std::uint16_t>(value);
      if (default_port(url_.scheme) == port) {
        url_.port.reset();
      } else {
        url_.port = port;
      }
      buffer_.clear();
    }
    state_ = State::kPathStart;
    --p_;
    return true;
  }

  // -> file state, https://url.spec.whatwg.org/#file-state
  bool file(int c) {
    set_scheme("file");
    url_.host.emplace();
    if (c == '/' || c == '\\') {
      state_ = State::kFileSlash;
    } else if (base_ != nullptr && base_->scheme == "file") {
      // 4
      url_.host = base_->host;
      continue_from_base_path(c, /*file=*/true);
    } else {
      state_ = State::kPath;
      --p_;
    }
    return true;
  }

  // -> file slash state, https://url.spec.whatwg.org/#file-slash-state
  bool file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::kFileHost;
      return true;
    }
    if (base_ != nullptr && base_->scheme == "file") {
      // 2.1
      url_.host = base_->host;
      // "/path" on a base with a drive letter stays on that drive.
      if (!starts_with_windows_drive_letter(rest()) && !base_->path.empty() &&
          is_normalized_windows_drive_letter(base_->path[0])) {
        url_.path.push_back(base_->path[0]);
      }
    }
    state_ = State::kPath;
    --p_;
    return true;
  }

  // -> file host state, https://url.spec.whatwg.org/#file-host-state
  bool file_host(int c) {
    if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
      buffer_ += static_cast<char>(c);
      return true;
    }
    // 1
    --p_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/x": the drive letter is the first path segment, not a host;
      // the buffer carries over into the path state.
      state_ = State::kPath;
    } else if (buffer_.empty()) {
      url_.host.emplace();
      state_ = State::kPathStart;
    } else {
      auto host = detail::parse_host(buffer_, !special_);
      if (!host)
        return false;
      if (*host == "localhost")
        host->clear();
      url_.host = std::move(*host);
      buffer_.clear();
      state_ = State::kPathStart;
    }
    return true;
  }

  // -> path start state, https://url.spec.whatwg.org/#path-start-state
  bool path_start(int c) {
    if (special_) {
      state_ = State::kPath;
      if (c != '/' && c != '\\')
        --p_;
    } else if (c == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else if (c != kEof) {
      state_ = State::kPath;
      if (c != '/')
        --p_;
    }
    return true;
  }

  // -> path state, https://url.spec.whatwg.org/#path-state
  bool path(int c) {
    const bool slash = c == '/' || (special_ && c == '\\');
    if (c != kEof && !slash && c != '?' && c != '#') {
      // 2
      encode_into(buffer_, detail::kPathSet);
      return true;
    }
    // 1: the segment in the buffer ends.
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      if (!slash)
        url_.path.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash)
        url_.path.emplace_back();
    } else {
      if (is_file_ && url_.path.empty() && is_windows_drive_letter(buffer_))
        buffer_[1] = ':';
      url_.path.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (c == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    }
    return true;
  }

  // -> opaque path state (formerly "cannot-be-a-base-URL path state"),
  //    https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
  bool opaque_path(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else if (c == ' ') {
      // Keep a space before '?' or '#' visible, so the path cannot lose it when
      // serialised and reparsed.
      url_.opaque_path += remaining_starts_with('?') || remaining_starts_with('#') ? "%20" : " ";
    } else if (c != kEof) {
      encode_into(url_.opaque_path, detail::kC0ControlSet);
    }
    return true;
  }

  // -> query state, https://url.spec.whatwg.org/#query-state
  // Input is always UTF-8, so each code point is encoded as it comes rather
  // than buffered for an encoding.
  bool query(int c) {
    if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else if (c != kEof) {
      encode_into(*url_.query, special_ ? detail::kSpecialQuerySet : detail::kQuerySet);
    }
    return true;
  }

  // -> fragment state, https://url.spec.whatwg.org/#fragment-state
  bool fragment(int c) {
    if (c != kEof)
      encode_into(*url_.fragment, detail::kFragmentSet);
    return true;
  }

  // ---- helpers ----

  std::size_t pos() const { return static_cast<std::size_t>(p_); }
  std::string_view rest() const { return input_.substr(pos()); }
  bool remaining_starts_with(char c) const {
    return pos() + 1 < input_.size() && input_[pos() + 1] == c;
  }

  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }

  void encode_into(std::string& out, const EncodeSet& set) {
    p_ +=
        static_cast<std::ptrdiff_t>(detail::percent_encode_code_point(out, input_, pos(), set)) - 1;
  }

  void set_scheme(std::string_view scheme) {
    url_.scheme = scheme;
    special_ = url_.is_special();
    is_file_ = url_.scheme == "file";
  }

  std::string& userinfo_target() { return password_token_seen_ ? url_.password : url_.username; }

  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  bool set_host_from_buffer() {
    auto host = detail::parse_host(buffer_, !special_);
    if (!host)
      return false;
    url_.host = std::move(*host);
    buffer_.clear();
    return true;
  }

  // https://url.spec.whatwg.org/#shorten-a-urls-path
  void shorten_path() {
    if (is_file_ && url_.path.size() == 1 && is_normalized_windows_drive_letter(url_.path[0])) {
      return;
    }
    if (!url_.path.empty())
      url_.path.pop_back();
  }

  std::string_view input_;
  const Url* base_;
  Url url_;
  State state_ = State::kSchemeStart;
  std::string buffer_;
  bool special_ = false;
  bool is_file_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::ptrdiff_t p_ = 0;
};

bool is_c0_control_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}
bool is_tab_or_newline(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

// Replaces ill-formed sequences with U+FFFD, as decoding the bytes to a string would.
std::string to_well_formed_utf8(std::string_view input) {
  std::string out;
  out.reserve(input.size() + 8);
  for (std::size_t i = 0; i < input.size();) {
    bool valid = true;
    std::size_t len = detail::utf8_sequence(input, i, valid);
    if (valid) {
      out.append(input, i, len);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

}  // namespace

// -> basic URL parser, https://url.spec.whatwg.org/#concept-basic-url-parser
std::optional<Url> parse(std::string_view input, const Url* base) {
  // The input is a string of scalar values, as decoding bytes would give.
  std::string owned;
  if (!detail::is_valid_utf8(input)) {
    owned = to_well_formed_utf8(input);
    input = owned;
  }

  // 1
  while (!input.empty() && is_c0_control_or_space(input.front()))
    input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back()))
    input.remove_suffix(1);

  // 3
  bool has_tab_or_newline = false;
  for (char c : input)
    has_tab_or_newline = has_tab_or_newline || is_tab_or_newline(c);
  if (has_tab_or_newline) {
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char c : input) {
      if (!is_tab_or_newline(c))
        cleaned += c;
    }
    owned = std::move(cleaned);
    input = owned;
  }

  return Parser(input, base).run();
}

}  // namespace varnel::url
