#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// The tables that tools/embed_assets writes at build time.
namespace varnel::config::embedded {

struct Asset {
  std::string_view key;
  std::string_view stream;  // one Brotli stream
  std::size_t size;         // decompressed
};

// Sorted by key.
std::span<const Asset> assets();
// The hash record text of each script file, in a fixed order.
std::span<const std::string_view> script_hashes();

}  // namespace varnel::config::embedded
