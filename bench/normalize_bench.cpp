// normalize_address over a fixed mixed set of typed addresses. One iteration
// normalises the whole set; the script divides by its size for ns per address.
//
//   bench_normalize ADDRESSES.json [benchmark flags]
//   bench_normalize ADDRESSES.json --results   prints each result, for comparison

#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "servers/origin.hpp"

namespace {

std::vector<std::string> load(const char* path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in).get<std::vector<std::string>>();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_normalize ADDRESSES.json [--results | benchmark flags]\n";
    return 2;
  }
  const std::vector<std::string> addresses = load(argv[1]);
  if (argc > 2 && std::string(argv[2]) == "--results") {
    nlohmann::json results = nlohmann::json::array();
    for (const std::string& address : addresses) {
      const auto origin = varnel::servers::normalize_address(address);
      results.push_back(origin ? nlohmann::json(*origin) : nlohmann::json(nullptr));
    }
    std::cout << results.dump() << std::endl;
    return 0;
  }
  benchmark::RegisterBenchmark("normalize_address/set", [&addresses](benchmark::State& state) {
    for (auto _ : state) {
      for (const std::string& address : addresses) {
        benchmark::DoNotOptimize(varnel::servers::normalize_address(address));
      }
    }
    state.counters["addresses"] = static_cast<double>(addresses.size());
  });
  argv[1] = argv[0];
  int rest = argc - 1;
  benchmark::Initialize(&rest, argv + 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
