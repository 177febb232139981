/*
 * Checks three fetches against a local fake server: the instance metadata, the signed-in user's
 * profile, and the client build read from the root page. Each test registers a route through
 * `answer`, which also starts the server, then runs one fetch and compares the returned value or
 * error with what it expects, and often the requests the server recorded. The table-driven tests
 * build a fresh server for each row, so each row's request count starts at zero.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "fake_server.hpp"
#include "instance/client_build.hpp"
#include "instance/instance.hpp"
#include "profile/signed_in_user.hpp"

namespace varnel {
namespace {

using instance::InstanceError;
using instance::InstanceInfo;
using testing_support::FakeServer;

constexpr const char* kInstancePath = "/api/v1/instance";
constexpr const char* kProfilePath = "/api/v1/accounts/profile";

// A server that answers `path` with `status` and `body`.
void answer(FakeServer& server, const char* path, int status, std::string body,
            const char* type = "application/json") {
  // The route captures by copy, so status, body and type stay valid after `answer` returns.
  server.routes().Get(path, [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // With an empty body no content is set, which is how the 204 row and the empty 200 row send
    // nothing at all.
    if (!body.empty()) {
      res.set_content(body, type);
    }
  });
  server.start();
}

TEST(FetchInstance, OnlyA200WithInstanceMetadataCounts) {
  struct Case {
    int status;
    std::string body;
    const char* type;
    std::optional<InstanceError> error;
  };
  const std::string good = R"({"title":"Alpha","short_description":"*Hi*"})";
  // Only the first row counts as a server: a 201 or 204, an error status, an HTML body or an empty
  // body all give NotAServer. The expected info also shows the description "*Hi*" read as "Hi".
  const Case cases[] = {
      {200, good, "application/json", std::nullopt},
      {201, good, "application/json", InstanceError::NotAServer},
      {204, "", "application/json", InstanceError::NotAServer},
      {404, good, "application/json", InstanceError::NotAServer},
      {500, good, "application/json", InstanceError::NotAServer},
      {200, "<!doctype html><title>Alpha</title>", "text/html", InstanceError::NotAServer},
      {200, "", "application/json", InstanceError::NotAServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.body);
    FakeServer server;
    answer(server, kInstancePath, c.status, c.body, c.type);
    const auto result = instance::fetch_instance(server.origin());
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<InstanceError>(result));
      EXPECT_EQ(std::get<InstanceError>(result), *c.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<InstanceInfo>(result));
      EXPECT_EQ(std::get<InstanceInfo>(result),
                (InstanceInfo{server.origin(), "Alpha", "Hi", std::nullopt}));
    }
    // Whatever the answer, each row makes exactly one request, to the instance path.
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].path, kInstancePath);
  }
}

TEST(FetchInstance, ClosedPortIsUnreachable) {
  std::string origin;
  {
    FakeServer server;
    server.start();
    origin = server.origin();
  }
  const auto result = instance::fetch_instance(origin);
  ASSERT_TRUE(std::holds_alternative<InstanceError>(result));
  EXPECT_EQ(std::get<InstanceError>(result), InstanceError::Unreachable);
}

TEST(FetchInstance, OriginIsTheOneThatFinallyAnswered) {
  FakeServer target(FakeServer::Scheme::kHttps);
  answer(target, kInstancePath, 200, R"({"title":"Alpha"})");
  // The first server answers with a 301 to this origin, and the result must carry the origin that
  // finally answered, not the one asked.
  const std::string final_origin = "https://localhost:" + std::to_string(target.port());

  FakeServer first;
  first.routes().Get(kInstancePath, [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(final_origin + kInstancePath, 301);
  });
  first.start();

  const auto result = instance::fetch_instance(first.origin());
  ASSERT_TRUE(std::holds_alternative<InstanceInfo>(result));
  EXPECT_EQ(std::get<InstanceInfo>(result).origin, final_origin);
}

TEST(FetchInstance, InvalidUtf8DoesNotRejectTheBody) {
  FakeServer server;
  // The byte 0xFF is not valid UTF-8; the expected title shows it replaced by U+FFFD (EF BF BD)
  // instead of the whole body being refused.
  answer(server, kInstancePath, 200, "{\"title\":\"a\xFF\"}");
  const auto result = instance::fetch_instance(server.origin());
  ASSERT_TRUE(std::holds_alternative<InstanceInfo>(result));
  EXPECT_EQ(std::get<InstanceInfo>(result).title, "a\xEF\xBF\xBD");
}

TEST(FetchSignedInUser, SendsTheTokenAndReadsTheProfile) {
  FakeServer server;
  answer(server, kProfilePath, 200,
         R"({"users":[{"id":"1","displayName":"Ann","username":"ann"}]})");
  EXPECT_EQ(profile::fetch_signed_in_user(server.origin(), "tok"),
            (profile::SignedInUser{"Ann", "ann", std::nullopt}));
  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  // The recorded path includes the query htmlContent=false, and the token travels as a Bearer
  // Authorization header.
  EXPECT_EQ(request.path, "/api/v1/accounts/profile?htmlContent=false");
  const auto authorization = request.headers.find("Authorization");
  ASSERT_NE(authorization, request.headers.end());
  EXPECT_EQ(authorization->second, "Bearer tok");
}

TEST(FetchSignedInUser, ReadsAnyStatusFrom200To299) {
  struct Case {
    int status;
    std::string body;
    std::optional<profile::SignedInUser> user;
  };
  const std::string good = R"({"users":[{"id":"1","username":"ann"}]})";
  const profile::SignedInUser ann{"", "ann", std::nullopt};
  // Statuses 203 and 299 read the user, and a missing displayName comes back as an empty string;
  // 401, 404, a bodiless 204 and the malformed body "{" each give nullopt.
  const Case cases[] = {{203, good, ann},          {299, good, ann},
                        {401, good, std::nullopt}, {404, good, std::nullopt},
                        {204, "", std::nullopt},   {200, "{", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeServer server;
    answer(server, kProfilePath, c.status, c.body);
    EXPECT_EQ(profile::fetch_signed_in_user(server.origin(), "tok"), c.user);
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST(FetchSignedInUser, TokenWithALineFeedSendsNothing) {
  FakeServer server;
  answer(server, kProfilePath, 200, R"({"users":[{"id":"1","username":"ann"}]})");
  // A token holding a line feed sends no request at all (count 0) and gives nullopt.
  EXPECT_EQ(profile::fetch_signed_in_user(server.origin(), "tok\nX-Injected: 1"), std::nullopt);
  EXPECT_EQ(server.request_count(), 0u);
}

// A body of exactly `size` bytes: `head`, then 'x' up to `tail`.
std::string padded(const std::string& head, const std::string& tail, std::size_t size) {
  // `size` must be at least the head and tail lengths together, or the unsigned subtraction wraps;
  // for a 10-byte head, 2-byte tail and size 1048576 this adds 1048564 'x'.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(BodyBounds, JsonAnswersStopAtOneMebibyteRootPagesDoNot) {
  constexpr std::size_t kJsonBound = 1024 * 1024;
  for (const std::size_t size : {kJsonBound, kJsonBound + 1}) {
    SCOPED_TRACE(size);
    const bool within = size <= kJsonBound;

    FakeServer instance_server;
    answer(instance_server, kInstancePath, 200, padded(R"({"title":")", R"("})", size));
    const auto info = instance::fetch_instance(instance_server.origin());
    if (within) {
      ASSERT_TRUE(std::holds_alternative<InstanceInfo>(info));
      // The head {"title":" is 10 bytes and the tail "} is 2, so the title is the size - 12 bytes
      // of 'x' between them.
      EXPECT_EQ(std::get<InstanceInfo>(info).title.size(), size - 12);
    } else {
      ASSERT_TRUE(std::holds_alternative<InstanceError>(info));
      // One byte over the bound reports Unreachable, not NotAServer.
      EXPECT_EQ(std::get<InstanceError>(info), InstanceError::Unreachable);
    }

    FakeServer profile_server;
    answer(profile_server, kProfilePath, 200,
           padded(R"({"users":[{"id":"1","username":"ann"}],"pad":")", R"("})", size));
    EXPECT_EQ(profile::fetch_signed_in_user(profile_server.origin(), "tok").has_value(), within);
  }

  FakeServer page_server;
  // A 4 MiB root page with the build marker at its very end still yields "b1", so HTML pages are
  // read past the JSON bound.
  answer(page_server, "/", 200,
         padded("<p>", R"(<script>x={"toolbarBuild":"b1"}</script>)", 4 * kJsonBound), "text/html");
  EXPECT_EQ(instance::fetch_client_build(page_server.origin()), "b1");
}

TEST(FetchClientBuild, ReadsAnyStatusFrom200To299) {
  struct Case {
    int status;
    std::optional<std::string> build;
  };
  // Statuses 200 and 203 read the build; 304 and 404 give none, yet each still makes one request
  // to "/".
  const Case cases[] = {{200, "b1"}, {203, "b1"}, {304, std::nullopt}, {404, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeServer server;
    answer(server, "/", c.status, R"(<script>x={"toolbarBuild":"b1"}</script>)", "text/html");
    EXPECT_EQ(instance::fetch_client_build(server.origin()), c.build);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/");
  }
}

}  // namespace
}  // namespace varnel
