#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::profile {

// The records of the profile body.
struct FileMeta {
  std::optional<double> width;
};

// One stored size of an upload.
struct UploadFile {
  std::optional<std::string> uri;
  FileMeta meta;
};

struct Upload {
  std::vector<UploadFile> files;
};

struct ProfileUser {
  std::string id;
  std::string display_name;
  std::string username;
  std::optional<Upload> avatar;
};

struct Profile {
  std::vector<ProfileUser> users;
  std::optional<std::string> selected_user_id;
};

// Who is signed in on a server.
struct SignedInUser {
  std::string display_name;  // may be empty
  std::string username;
  std::optional<std::string> avatar;  // an http or https URL

  friend bool operator==(const SignedInUser&, const SignedInUser&) = default;
};

// The selected account of a profile body, or the first one when none is
// selected; none when the body does not read or names no listed account.
std::optional<SignedInUser> parse_signed_in_user(std::string_view body);

// The smallest http or https size at least 64 wide, else the widest one; a
// size without a width counts as 0 wide.
std::optional<std::string> pick_avatar(const Upload& upload);

// Asks "{origin}/api/v1/accounts/profile?htmlContent=false" with `token` as
// the bearer token. Blocks the calling thread; every failure gives none.
std::optional<SignedInUser> fetch_signed_in_user(std::string_view origin, std::string_view token);

// Compact JSON with the keys displayName, username and avatar, in this order.
std::string to_json(const SignedInUser& user);

}  // namespace varnel::profile
