#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "config/embedded_data.hpp"
#include "url/percent_encode.hpp"

namespace varnel::config {
namespace {

const embedded::Asset* find(std::string_view key) {
  const auto table = embedded::assets();
  const auto it = std::lower_bound(
      table.begin(), table.end(), key,
      [](const embedded::Asset& asset, std::string_view k) { return asset.key < k; });
  if (it == table.end() || it->key != key) {
    return nullptr;
  }
  return &*it;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string content_type(std::string_view key, std::string_view bytes) {
  if (bytes.substr(0, 4) == "wOF2") {
    return "font/woff2";
  }
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".txt", "text/plain"},
  };
  for (const auto& [extension, type] : kByExtension) {
    if (ends_with(key, extension)) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string> lookup_asset(std::string_view key) {
  const embedded::Asset* asset = find(key);
  if (asset == nullptr) {
    return std::nullopt;
  }
  std::string bytes(asset->size, '\0');
  std::size_t decoded = bytes.size();
  const auto result = BrotliDecoderDecompress(
      asset->stream.size(), reinterpret_cast<const std::uint8_t*>(asset->stream.data()), &decoded,
      reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset->size) {
    return std::nullopt;
  }
  return bytes;
}

// The documents carry no inline script or style, so no document adds records of its own.
std::vector<ScriptHash> document_hashes(std::string_view /*document_key*/) {
  std::vector<ScriptHash> records;
  for (const std::string_view text : embedded::script_hashes()) {
    records.push_back(ScriptHash{ScriptHash::Kind::kScript, std::string(text)});
  }
  return records;
}

std::vector<std::string_view> asset_keys() {
  std::vector<std::string_view> keys;
  for (const embedded::Asset& asset : embedded::assets()) {
    keys.push_back(asset.key);
  }
  return keys;
}

std::optional<ServedAsset> serve_asset(std::string_view request_path) {
  const std::string key = url::detail::percent_decode(request_path);
  auto bytes = lookup_asset(key);
  if (!bytes) {
    return std::nullopt;
  }
  std::string type = content_type(key, *bytes);
  return ServedAsset{std::move(*bytes), std::move(type)};
}

}  // namespace varnel::config
