// Servers that hold a request past the 10 s limit: one that never answers and
// one that trickles a valid body a byte at a time.

#include <chrono>
#include <cstddef>
#include <string>

#include "network_fixture.hpp"

namespace hostile {
namespace {

void never_answers(FakeServer& server) {
  for (const char* path : {kInstancePath, kProfilePath}) {
    server.routes().Get(path,
                        [&server](const httplib::Request&, httplib::Response&) { server.hold(); });
  }
}

// A valid body that would take about 16 s to arrive in full.
void trickles(FakeServer& server) {
  const std::string instance = std::string(300, ' ') + R"({"title":"Slow"})";
  const std::string profile = std::string(300, ' ') + R"({"users":[{"id":"1","username":"x"}]})";
  for (const auto& [path, body] : {std::pair{kInstancePath, instance}, {kProfilePath, profile}}) {
    server.routes().Get(path, [&server, body](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/json", [&server, body](std::size_t offset, httplib::DataSink& sink) {
            if (offset == body.size()) {
              sink.done();
              return true;
            }
            return !server.stopping_within(std::chrono::milliseconds(50)) &&
                   sink.write(body.data() + offset, 1);
          });
    });
  }
}

const HostileCase kCases[] = {
    {.name = "NeverAnswers", .serve = never_answers, .released = false},
    {.name = "TricklesItsBody",
     .serve = trickles,
     .arrival = Arrival::kRequests,
     .released = false},
};

TEST_P(NetworkTest, TheStartPageAnswersUntilTheTimeOut) {
  run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Servers, NetworkTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace hostile
