// Servers that misbehave once the test lets them go on: endless bodies,
// redirect loops, bad certificates and JSON nested beyond any stack.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "network_fixture.hpp"

namespace hostile {
namespace {

constexpr std::size_t kDepth = 100000;

std::string repeat(const std::string& text, std::size_t count) {
  std::string out;
  out.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) {
    out += text;
  }
  return out;
}

// Arrays and objects in turn, kDepth levels, well closed.
std::string deep_value() {
  return repeat(R"([{"a":)", kDepth / 2) + "null" + repeat("}]", kDepth / 2);
}
std::string deep_arrays() {
  return repeat("[", kDepth) + repeat("]", kDepth);
}

// Both routes wait for the test, then answer `instance` and `profile`.
std::function<void(FakeServer&)> answers(std::string instance, std::string profile) {
  return [instance = std::move(instance), profile = std::move(profile)](FakeServer& server) {
    for (const auto& [path, body] : {std::pair{kInstancePath, instance}, {kProfilePath, profile}}) {
      server.routes().Get(path, [&server, body](const httplib::Request&, httplib::Response& res) {
        if (server.hold()) {
          res.set_content(body, "application/json");
        }
      });
    }
  };
}

// A valid instance, so that only the certificate can fail the request.
void good_instance(FakeServer& server) {
  server.hold_handshakes();
  server.routes().Get(kInstancePath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"title":"Fine"})", "application/json");
  });
}

void nothing_got_through(const FakeServer& server) {
  EXPECT_EQ(server.request_count(), 0u);
}

// The most any one response wrote before its client hung up.
struct Flood {
  std::mutex mutex;
  std::size_t most_sent = 0;
};

HostileCase endless_body() {
  auto flood = std::make_shared<Flood>();
  HostileCase c{.name = "EndlessBody"};
  c.serve = [flood](FakeServer& server) {
    for (const char* path : {kInstancePath, kProfilePath}) {
      server.routes().Get(path, [&server, flood](const httplib::Request&, httplib::Response& res) {
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider(
            "application/json", [&server, flood, sent](std::size_t, httplib::DataSink& sink) {
              if (!server.hold() || server.stopping_within(std::chrono::milliseconds(0))) {
                return false;
              }
              const std::string chunk(64 * 1024, ' ');
              if (!sink.write(chunk.data(), chunk.size())) {
                return false;
              }
              *sent += chunk.size();
              std::lock_guard lock(flood->mutex);
              flood->most_sent = std::max(flood->most_sent, *sent);
              return true;
            });
      });
    }
  };
  c.after = [flood](const FakeServer&) {
    // The client stops at its 1 MiB cap for JSON answers, not at the
    // time-out: what it left unread fits in the socket buffers, which the
    // kernel may grow to some tens of MiB; without a cap, loopback carries
    // gigabytes in 10 s.
    std::lock_guard lock(flood->mutex);
    EXPECT_GE(flood->most_sent, 1u << 20);
    EXPECT_LT(flood->most_sent, 128u << 20);
  };
  return c;
}

HostileCase redirect_loop() {
  HostileCase c{.name = "RedirectLoop"};
  c.serve = [](FakeServer& server) {
    for (const std::string path : {kInstancePath, kProfilePath}) {
      server.routes().Get(
          path, [&server, path](const httplib::Request& req, httplib::Response& res) {
            if (!server.hold()) {
              return;
            }
            const int hop = req.has_param("hop") ? std::stoi(req.get_param_value("hop")) : 0;
            res.set_redirect(path + "?hop=" + std::to_string(hop + 1), 302);
          });
    }
  };
  c.after = [](const FakeServer& server) {
    // Ten redirects are followed; the eleventh is not.
    int last = 0;
    for (const auto& request : server.requests()) {
      const std::size_t at = request.path.find("hop=");
      if (at != std::string::npos) {
        last = std::max(last, std::stoi(request.path.substr(at + 4)));
      }
    }
    EXPECT_EQ(last, 10);
  };
  return c;
}

const HostileCase kCases[] = {
    endless_body(),
    redirect_loop(),
    {.name = "UntrustedCertificate",
     .scheme = FakeServer::Scheme::kHttpsUntrusted,
     .serve = good_instance,
     .after = nothing_got_through},
    {.name = "ExpiredCertificate",
     .scheme = FakeServer::Scheme::kHttpsExpired,
     .serve = good_instance,
     .after = nothing_got_through},
    {.name = "DeepArrays",
     .serve = answers(deep_arrays(), deep_arrays()),
     .outcome = Outcome::kNotAServer},
    {.name = "DeepTitle",
     .serve = answers(R"({"title":)" + deep_arrays() + "}",
                      R"({"users":[{"id":"1","username":)" + deep_arrays() + "}]}"),
     .outcome = Outcome::kNotAServer},
    {.name = "DeepAndNeverClosed",
     .serve = answers(R"({"title":"Deep","x":)" + repeat("[", kDepth),
                      R"({"users":[{"id":"1","username":"deep","x":)" + repeat("[", kDepth)),
     .outcome = Outcome::kNotAServer},
    // Keys of no interest are skipped whatever they hold, however deep.
    {.name = "DeepUnderAnUnknownKey",
     .serve = answers(R"({"title":"Deep","x":)" + deep_value() + "}",
                      R"({"users":[{"id":"1","username":"deep","x":)" + deep_value() + "}]}"),
     .outcome = Outcome::kAnswers,
     .preview = {{"title", "Deep"}, {"description", ""}, {"image", nullptr}},
     .user = {{"displayName", ""}, {"username", "deep"}, {"avatar", nullptr}}},
    {.name = "DeepMarkdown",
     .serve = answers(R"({"title":"Deep","short_description":")" + repeat(">", kDepth) +
                          R"( *deep* [)" + repeat("[", kDepth) + R"(x"})",
                      R"({"users":[{"id":"1","username":"deep"}]})"),
     .outcome = Outcome::kAnswers,
     .preview = {{"title", "Deep"},
                 {"description", "deep " + repeat("[", kDepth + 1) + "x"},
                 {"image", nullptr}},
     .user = {{"displayName", ""}, {"username", "deep"}, {"avatar", nullptr}}},
};

TEST_P(NetworkTest, TheStartPageAnswersWhileTheServerMisbehaves) {
  run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Servers, NetworkTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace hostile
