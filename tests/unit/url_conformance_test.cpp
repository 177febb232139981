// Runs every case of the shared URL test data through the parser and reports all
// mismatches at once, so a regression shows its whole extent in one run.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "url/url.hpp"

namespace varnel::url {
namespace {

nlohmann::json load_cases() {
  std::ifstream file(VARNEL_TEST_DATA_DIR "/urltestdata.json");
  if (!file)
    return nullptr;
  return nlohmann::json::parse(file);
}

// Compares one case; returns a description of every difference, empty when it passes.
std::string check_case(const nlohmann::json& test) {
  const std::string input = test.at("input").get<std::string>();
  std::optional<Url> base;
  bool base_failed = false;
  if (!test.at("base").is_null()) {
    base = parse(test.at("base").get<std::string>());
    base_failed = !base;
  }
  std::optional<Url> url;
  if (!base_failed)
    url = parse(input, base ? &*base : nullptr);

  if (test.value("failure", false)) {
    return url ? "expected failure, got " + url->href() : "";
  }
  if (!url)
    return "failed to parse";

  std::ostringstream diff;
  auto expect = [&](const char* field, const std::string& actual) {
    const std::string expected = test.at(field).get<std::string>();
    if (actual != expected)
      diff << "\n    " << field << ": got '" << actual << "', want '" << expected << "'";
  };
  expect("href", url->href());
  if (test.contains("origin"))
    expect("origin", url->origin());
  expect("protocol", url->protocol());
  expect("username", url->username);
  expect("password", url->password);
  expect("host", url->host_and_port());
  expect("hostname", url->hostname());
  expect("port", url->port_text());
  expect("pathname", url->pathname());
  expect("search", url->search());
  expect("hash", url->hash());

  // The serialisation must be a fixed point, or stored URLs would drift when reloaded.
  auto reparsed = parse(url->href());
  if (!reparsed || reparsed->href() != url->href())
    diff << "\n    href does not reparse to itself";
  return diff.str();
}

TEST(UrlConformance, AllCasesMatch) {
  const nlohmann::json cases = load_cases();
  ASSERT_TRUE(cases.is_array()) << "cannot read urltestdata.json";

  int total = 0;
  int passed = 0;
  std::ostringstream failures;
  for (const auto& test : cases) {
    if (!test.is_object())
      continue;  // comments
    ++total;
    const std::string diff = check_case(test);
    if (diff.empty()) {
      ++passed;
    } else {
      failures << "\n  input " << test.at("input").dump() << " base " << test.at("base").dump()
               << ": " << diff;
    }
  }

  std::cout << "urltestdata: " << passed << " of " << total << " cases pass\n";
  EXPECT_TRUE(failures.str().empty()) << failures.str();
  EXPECT_GT(total, 800) << "test data looks truncated";
}

}  // namespace
}  // namespace varnel::url
