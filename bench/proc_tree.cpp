/*
 * Measures the memory of a process and its descendants from /proc. process_tree_memory first scans
 * every numeric /proc entry once to map each parent to its children, then walks down from the
 * root, reading Rss and Pss in KiB from each process's smaps_rollup. memory_json sums these into
 * totals and serialises them with the per-process list. Processes that start or exit between the
 * scan and the walk are missed or skipped, so the result is a snapshot.
 */
#include "proc_tree.hpp"

#include <dirent.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace bench {
namespace {

// Parent pid from /proc/{pid}/stat; the name field may hold blanks and parentheses.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ')' ends the command name, which may itself hold ')' or blanks; close + 2 skips ") "
  // to the state letter, then the parent pid.
  const auto close = text.rfind(')');
  // A process that vanished gives empty text and parent 0, so it is filed under 0.
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

std::string name_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

long rollup_field(const std::string& text, const std::string& key) {
  // The leading newline anchors the key at a line start, so "Pss" does not match inside "SwapPss".
  const auto at = text.find("\n" + key + ":");
  if (at == std::string::npos) {
    return 0;
  }
  // The offset skips the newline, key and colon; stol skips blanks and stops at " kB": "\nRss:
  // 1234 kB" gives 1234.
  return std::stol(text.substr(at + key.size() + 2));
}

}  // namespace

std::vector<ProcessMemory> process_tree_memory(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      // Only names made entirely of digits are pids; "self" and "." fail the end check.
      if (*end == '\0' && pid > 0) {
        children.emplace(parent_of(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
      }
    }
    closedir(dir);
  }
  std::vector<ProcessMemory> tree;
  // Used as a stack, so the walk is depth-first and siblings come out in reverse order.
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A process gone since the scan has no text and is left out, but its children are still
    // walked.
    if (!text.empty()) {
      tree.push_back({pid, name_of(pid), rollup_field(text, "Rss"), rollup_field(text, "Pss")});
    }
    const auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) {
      pending.push_back(it->second);
    }
  }
  return tree;
}

std::string memory_json(const std::vector<ProcessMemory>& tree) {
  nlohmann::json processes = nlohmann::json::array();
  long rss = 0;
  long pss = 0;
  for (const ProcessMemory& process : tree) {
    rss += process.rss_kib;
    pss += process.pss_kib;
    processes.push_back(
        {{"name", process.name}, {"rss_kib", process.rss_kib}, {"pss_kib", process.pss_kib}});
  }
  // Pss totals split shared pages between processes, so pss_kib is the tree's share, while the Rss
  // total counts shared pages once per process.
  return nlohmann::json({{"rss_kib", rss}, {"pss_kib", pss}, {"processes", processes}}).dump();
}

}  // namespace bench
