#pragma once

// Resident memory of a process and all its descendants, from /proc.

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

struct ProcessMemory {
  pid_t pid = 0;
  std::string name;
  long rss_kib = 0;
  long pss_kib = 0;
};

// The process and every descendant alive now, each with its smaps_rollup figures.
std::vector<ProcessMemory> process_tree_memory(pid_t root);

// One JSON object: totals and the processes, for the bench script.
std::string memory_json(const std::vector<ProcessMemory>& tree);

}  // namespace bench
