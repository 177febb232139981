/*
 * Reads a server's account profile body into the signed-in user and picks an avatar size for it.
 * The schema builders bind JSON keys to the fields of a local Profile that strict_json::read
 * fills. parse_signed_in_user then chooses an account and hands its upload to pick_avatar.
 * fetch_signed_in_user fetches the body first, and to_json writes the result back out.
 */
#include "profile/signed_in_user.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "instance/strict_json.hpp"
#include "net/http.hpp"

namespace varnel::profile {
namespace {

using strict_json::Object;

// Each record's keys, filling `target`; nested records are made as their
// objects start.
Object meta_schema(FileMeta& target) {
  Object schema;
  schema.number_or_null("width", target.width);
  return schema;
}

Object file_schema(UploadFile& target) {
  Object schema;
  schema.string_or_null("uri", target.uri).object("meta", [&target] {
    return meta_schema(target.meta);
  });
  return schema;
}

Object upload_schema(Upload& target) {
  Object schema;
  // Each element of files appends a fresh UploadFile, so the files keep the body's order.
  schema.array_of_objects("files", [&target] { return file_schema(target.files.emplace_back()); });
  return schema;
}

Object user_schema(ProfileUser& target) {
  Object schema;
  schema.required_string("id", target.id)
      .string("displayName", target.display_name)
      .required_string("username", target.username)
      .object_or_null("avatar", [&target] { return upload_schema(target.avatar.emplace()); });
  return schema;
}

Object profile_schema(Profile& target) {
  Object schema;
  schema.array_of_objects("users", [&target] { return user_schema(target.users.emplace_back()); })
      .string_or_null("selectedUserId", target.selected_user_id);
  return schema;
}

// A key that orders doubles as IEEE 754's totalOrder does: negative values
// (the sign bit set) in reverse, below all positive ones.
std::uint64_t total_order_key(double value) {
  // Positive values get the sign bit set, which lifts them above every negative key. Negative ones
  // are inverted, which clears the bit and turns a larger magnitude into a smaller key, so -2.0
  // sorts below -1.0 and a positive NaN sorts above every number.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

bool is_http_url(std::string_view text) {
  return text.starts_with("https://") || text.starts_with("http://");
}

}  // namespace

std::optional<std::string> pick_avatar(const Upload& upload) {
  struct Candidate {
    std::uint64_t width_key;
    const std::string* url;
  };
  std::vector<Candidate> candidates;
  for (const UploadFile& file : upload.files) {
    if (file.uri && is_http_url(*file.uri)) {
      // A size with no uri, or with another scheme, is dropped.
      candidates.push_back({total_order_key(file.meta.width.value_or(0.0)), &*file.uri});
    }
  }
  if (candidates.empty()) {
    return std::nullopt;
  }
  // Stable, so among equal widths the one listed first stays first.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.width_key < b.width_key; });
  // Widths 32, 128 and 64 sort to 32, 64, 128 and pick the 64 one; widths 16 and 48 reach no match
  // and fall back to the last one, 48.
  const std::uint64_t wide_enough = total_order_key(64.0);
  const auto winner =
      std::find_if(candidates.begin(), candidates.end(),
                   [wide_enough](const Candidate& c) { return c.width_key >= wide_enough; });
  return winner != candidates.end() ? *winner->url : *candidates.back().url;
}

std::optional<SignedInUser> parse_signed_in_user(std::string_view body) {
  Profile profile;
  if (!strict_json::read(body, profile_schema(profile))) {
    return std::nullopt;
  }
  // An empty users list leaves begin equal to end, which gives none below.
  auto chosen = profile.users.begin();
  if (profile.selected_user_id) {
    // On duplicate ids the first match wins.
    chosen = std::find_if(profile.users.begin(), profile.users.end(), [&](const ProfileUser& user) {
      return user.id == *profile.selected_user_id;
    });
  }
  if (chosen == profile.users.end()) {
    return std::nullopt;
  }
  SignedInUser user{std::move(chosen->display_name), std::move(chosen->username), std::nullopt};
  // An avatar with no http or https size leaves the user without one.
  if (chosen->avatar) {
    user.avatar = pick_avatar(*chosen->avatar);
  }
  return user;
}

std::optional<SignedInUser> fetch_signed_in_user(std::string_view origin, std::string_view token) {
  std::string url(origin);
  // The path is appended as is, so a trailing slash on the origin would double it.
  url += "/api/v1/accounts/profile?htmlContent=false";
  const net::GetResult result = net::get(
      net::GetRequest{std::move(url), {200, 299}, std::string(token), net::kMaxJsonBodyBytes});
  const auto* response = std::get_if<net::Response>(&result);
  // Any result other than a response gives none.
  if (response == nullptr) {
    return std::nullopt;
  }
  return parse_signed_in_user(response->body);
}

std::string to_json(const SignedInUser& user) {
  nlohmann::ordered_json out;
  out["displayName"] = user.display_name;
  out["username"] = user.username;
  out["avatar"] = user.avatar ? nlohmann::ordered_json(*user.avatar) : nullptr;
  // Invalid UTF-8 in a field is replaced rather than thrown on, and non-ASCII text is written
  // unescaped.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace varnel::profile
