/*
 * Checks how a signed-in user is read from a JSON body: which account is chosen, when the whole
 * body is rejected, how the avatar URL is picked and how the result is written back as JSON. The
 * helpers `user` and `avatar` build the request bodies, and `avatar`'s output is spliced into
 * `user`. Each case compares the whole optional result, so a nullopt expectation means no user at
 * all.
 */
#include "profile/signed_in_user.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace varnel::profile {
namespace {

// Builds one account object whose username is "u" plus the id, so user("a", "Ann") gives username
// "ua". `extra` is pasted just before the closing brace, so it must begin with a comma.
std::string user(std::string_view id, std::string_view name, std::string_view extra = "") {
  return "{\"id\":\"" + std::string(id) + "\",\"displayName\":\"" + std::string(name) +
         "\",\"username\":\"u" + std::string(id) + "\"" + std::string(extra) + "}";
}

// An avatar object whose files carry `files` (each one file's JSON object).
std::string avatar(const std::vector<std::string>& files) {
  // The leading comma lets this text be passed straight to `user` as `extra`.
  std::string out = ",\"avatar\":{\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A comma goes only between entries, so two files give [f0,f1] and one file gives [f0].
    out += (i > 0 ? "," : "") + files[i];
  }
  return out + "]}";
}

// The selectedUserId key may come before or after users. When it is missing or null, the first
// account is chosen. An id that matches no account, or differs only in case or by a trailing
// space, gives no user, so ids are compared exactly. A missing displayName reads as an empty name.
TEST(ParseSignedInUser, ChoosesTheAccount) {
  const std::string a = user("a", "Ann");
  const std::string b = user("b", "Bob");
  struct Case {
    std::string body;
    std::optional<SignedInUser> user;
  };
  const Case cases[] = {
      {"{\"users\":[" + a + "," + b + "],\"selectedUserId\":\"b\"}", SignedInUser{"Bob", "ub", {}}},
      {"{\"selectedUserId\":\"a\",\"users\":[" + a + "," + b + "]}", SignedInUser{"Ann", "ua", {}}},
      {"{\"users\":[" + a + "," + b + "]}", SignedInUser{"Ann", "ua", {}}},
      {"{\"users\":[" + a + "," + b + "],\"selectedUserId\":null}", SignedInUser{"Ann", "ua", {}}},
      {"{\"users\":[" + a + "," + b + "],\"selectedUserId\":\"c\"}", std::nullopt},
      {"{\"users\":[" + a + "],\"selectedUserId\":\"A\"}", std::nullopt},
      {"{\"users\":[" + a + "],\"selectedUserId\":\"a \"}", std::nullopt},
      // Several accounts with the id: the first wins.
      {"{\"users\":[" + b + "," + user("b", "Second") + "],\"selectedUserId\":\"b\"}",
       SignedInUser{"Bob", "ub", {}}},
      {R"({"users":[]})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"users":[{"id":"a","username":"ua"}]})", SignedInUser{"", "ua", {}}},
      {R"({"users":[{"id":"a","displayName":"","username":""}]})", SignedInUser{"", "", {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_signed_in_user(c.body), c.user) << c.body;
  }
}

// Every body here must give nullopt: a wrong type, null where a string is needed, a key repeated
// in one object, a bad entry in an account that is not chosen, or any text after the body.
TEST(ParseSignedInUser, OneBadEntryAnywhereRejectsTheBody) {
  const char* const bodies[] = {
      "",
      R"({"users":null})",
      R"({"users":{}})",
      R"({"users":[null]})",
      R"({"users":[[]]})",
      R"({"users":[{"id":"a","username":"ua"}],"selectedUserId":1})",
      R"({"users":[{"id":"a","username":"ua"}],"users":[]})",
      R"({"users":[{"username":"ua"}]})",
      R"({"users":[{"id":"a"}]})",
      R"({"users":[{"id":1,"username":"ua"}]})",
      R"({"users":[{"id":"a","username":null}]})",
      R"({"users":[{"id":"a","username":"ua","displayName":null}]})",
      R"({"users":[{"id":"a","username":"ua","id":"a"}]})",
      // The second account is bad while the first is chosen.
      R"({"users":[{"id":"a","username":"ua"},{"id":"b","username":2}]})",
      R"({"users":[{"id":"a","username":"ua","avatar":[]}]})",
      R"({"users":[{"id":"a","username":"ua","avatar":{"files":null}}]})",
      R"({"users":[{"id":"a","username":"ua","avatar":{"files":[{"meta":null}]}}]})",
      R"({"users":[{"id":"a","username":"ua","avatar":{"files":[{"uri":1}]}}]})",
      R"({"users":[{"id":"a","username":"ua","avatar":{"files":[{"uri":"http://x","uri":null}]}}]})",
      R"({"users":[{"id":"a","username":"ua","avatar":{"files":[{"meta":{"width":"64"}}]}}]})",
      R"({"users":[{"id":"a","username":"ua","avatar":{"files":[{"meta":{"width":true}}]}}]})",
      R"({"users":[{"id":"a","username":"ua","avatar":{"files":[{"meta":{"width":1,"width":2}}]}}]})",
      R"({"users":[{"id":"a","username":"ua"}]} [])",
  };
  for (const char* body : bodies) {
    EXPECT_EQ(parse_signed_in_user(body), std::nullopt) << body;
  }
}

// Each case adds one avatar to account "a". A null or empty avatar gives no URL. Keys other than
// uri and meta are ignored. Width 64 beats 65.0 because the rule prefers the smallest width of at
// least 64.
TEST(ParseSignedInUser, ReadsTheAvatar) {
  struct Case {
    std::string avatar;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {R"(,"avatar":null)", std::nullopt},
      {R"(,"avatar":{})", std::nullopt},
      {avatar({R"({"uri":"https://a/64","meta":{"width":64},"x":{"width":1}})",
               R"({"uri":"https://a/65","meta":{"width":65.0}})"}),
       "https://a/64"},
      // Without meta, or a meta without width, a file counts as 0 wide.
      {avatar({R"({"uri":"https://a/none"})", R"({"uri":"https://a/8","meta":{"width":8}})"}),
       "https://a/8"},
      {avatar({R"({"uri":"https://a/8","meta":{"width":8}})",
               R"({"uri":"https://a/null","meta":{"width":null}})"}),
       "https://a/8"},
      {avatar({R"({"uri":"https://a/huge","meta":{"width":100000000000000000000000000}})",
               R"({"uri":"https://a/neg","meta":{"width":-1e300}})"}),
       "https://a/huge"},
      // An integer -0 keeps its sign: it sorts below 0, so 0 is the widest.
      {avatar({R"({"uri":"https://a/+0","meta":{"width":0}})",
               R"({"uri":"https://a/-0","meta":{"width":-0}})"}),
       "https://a/+0"},
      // Only files with an http or https URL count; the user stays.
      {avatar({R"({"uri":"/a/64","meta":{"width":64}})",
               R"({"uri":"HTTPS://a/64","meta":{"width":64}})", R"({"uri":null})",
               R"({"meta":{"width":64}})"}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string body = "{\"users\":[" + user("a", "Ann", c.avatar) + "]}";
    const auto parsed = parse_signed_in_user(body);
    // Bad or missing avatar data never drops the user, so parsing must still succeed here.
    ASSERT_TRUE(parsed) << body;
    EXPECT_EQ(*parsed, (SignedInUser{"Ann", "ua", c.url})) << body;
  }
}

TEST(PickAvatar, SmallestAtLeast64ElseWidest) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct File {
    const char* uri;
    std::optional<double> width;
  };
  struct Case {
    std::vector<File> files;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"https://a/32", 32}, {"https://a/128", 128}, {"http://a/64", 64}}, "http://a/64"},
      {{{"https://a/16", 16}, {"https://a/48", 48}}, "https://a/48"},
      {{{"https://a/48a", 48}, {"https://a/48b", 48}}, "https://a/48b"},
      {{{"https://a/64a", 64}, {"https://a/64b", 64}}, "https://a/64a"},
      {{{"https://a/64", 64}, {"https://a/63.9", 63.9}}, "https://a/64"},
      {{{"https://a/none", std::nullopt}, {"https://a/-1", -1}}, "https://a/none"},
      {{{"https://a/inf", kInf}, {"https://a/100", 100}}, "https://a/100"},
      // Total order: -0 sorts before +0, so +0 is the widest.
      {{{"https://a/+0", 0.0}, {"https://a/-0", -0.0}}, "https://a/+0"},
      {{{"https://a/-0", -0.0}, {"https://a/+0", 0.0}}, "https://a/+0"},
      {{{"http://", 1}, {"ftp://a/64", 64}}, "http://"},
  };
  for (const Case& c : cases) {
    Upload upload;
    for (const File& f : c.files) {
      // Each test file becomes an upload file holding its URI and, built from it alone, its
      // optional width.
      upload.files.push_back({f.uri, {f.width}});
    }
    EXPECT_EQ(pick_avatar(upload), c.url) << testing::PrintToString(c.url);
  }
}

// Keys are written in the order displayName, username, avatar, with no spaces. Quotes, backslashes
// and tabs are escaped, other bytes pass through, and a missing avatar is written as null.
TEST(SignedInUserJson, IsCompactInKeyOrder) {
  EXPECT_EQ(to_json({"\xC3\x89mile \"E\"", "e\\", "https://a/x.png"}),
            "{\"displayName\":\"\xC3\x89mile \\\"E\\\"\",\"username\":\"e\\\\\","
            "\"avatar\":\"https://a/x.png\"}");
  EXPECT_EQ(to_json({"", "u\t", std::nullopt}),
            R"({"displayName":"","username":"u\t","avatar":null})");
}

}  // namespace
}  // namespace varnel::profile
