#pragma once

// The lists that the killed saver writes one after another. The n-th is told
// apart by the title of its first server; their sizes range from a few dozen
// bytes to many file-system blocks, so that a kill can land inside a long write.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "servers/server_list.hpp"

namespace kill_test {

inline constexpr int kSaves = 200;

// The descriptor on which the saver reports: "L {n}" once it has loaded the
// file (0 for no list of ours), "S {n}" after each save, "R {n}" when it holds
// save n between write and rename.
inline constexpr int kReportFd = 3;

inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

inline constexpr std::string_view kFirstOrigin = "https://save.example";
inline constexpr std::string_view kPrefix = "save ";

inline varnel::servers::ServerList list_for(int number, std::uint64_t seed) {
  using varnel::servers::Server;
  const std::uint64_t h = mix(seed ^ mix(static_cast<std::uint64_t>(number)));
  // From a lone server (about 100 bytes) to some 200 KiB.
  static constexpr int kExtra[] = {0, 3, 40, 400, 1500};
  const int extra = kExtra[h % 5] + static_cast<int>((h >> 8) % 17);

  varnel::servers::ServerList list;
  list.servers.push_back(
      Server{std::string(kFirstOrigin), std::string(kPrefix) + std::to_string(number), {}});
  for (int i = 0; i < extra; ++i) {
    const std::uint64_t s = mix(h + static_cast<std::uint64_t>(i));
    const std::string origin = "https://s" + std::to_string(i) + ".example";
    // Titles with characters the writer escapes or writes as UTF-8.
    std::string title(s % 90, static_cast<char>('a' + s % 26));
    title += (s & 1) != 0 ? "\"\\\u00e9" : "";
    std::optional<std::string> last_url;
    if ((s & 2) != 0) {
      last_url = origin + "/@user/" + std::to_string(s % 100000);
    }
    list.servers.push_back(Server{origin, std::move(title), std::move(last_url)});
  }
  if ((h >> 40) % 3 != 0) {
    list.current = list.servers[(h >> 42) % list.servers.size()].origin;
  }
  return list;
}

// The number of a list that list_for made; none for any other list.
inline std::optional<int> number_of(const varnel::servers::ServerList& list) {
  if (list.servers.empty() || list.servers[0].origin != kFirstOrigin ||
      !list.servers[0].title.starts_with(kPrefix)) {
    return std::nullopt;
  }
  const std::string& title = list.servers[0].title;
  int number = 0;
  const char* first = title.data() + kPrefix.size();
  const char* last = title.data() + title.size();
  const auto [end, error] = std::from_chars(first, last, number);
  if (error != std::errc() || end != last) {
    return std::nullopt;
  }
  return number;
}

}  // namespace kill_test
