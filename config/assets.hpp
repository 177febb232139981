#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The start page's files, compiled into the program as Brotli streams.
namespace varnel::config {

struct ScriptHash {
  enum class Kind { kScript, kStyle } kind;
  std::string text;  // "'sha256-{base64}'"
};

struct ServedAsset {
  std::string bytes;
  std::string content_type;
};

// The asset's bytes, decompressed into a fresh buffer; none when the key is unknown or its
// stream does not decompress. The key is compared byte for byte.
std::optional<std::string> lookup_asset(std::string_view key);

// The hash record of every script file, in a fixed order. No document carries an inline
// script or style, so none adds records of its own.
std::vector<ScriptHash> document_hashes(std::string_view document_key);

// Every key, sorted.
std::vector<std::string_view> asset_keys();

// The app scheme's answer for a request path (percent-decoded here; no fragment): the bytes
// and a content type from the content's signature, else from the key's extension.
std::optional<ServedAsset> serve_asset(std::string_view request_path);

}  // namespace varnel::config
