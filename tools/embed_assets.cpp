// Build-time tool: turns the start page's files into a C++ source holding one Brotli stream
// per file and the hash records of the scripts.
//
//   embed_assets OUTPUT.cpp FOLDER [KEY=PATH ...]
//
// Every file under FOLDER gets the key "/" + its path relative to FOLDER; each KEY=PATH adds
// one more file under KEY.

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Input {
  std::string key;
  fs::path path;
};

struct Embedded {
  std::string key;
  std::string stream;
  std::size_t size = 0;
};

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes;
}

// Appends bits to a Brotli stream, least significant bit first.
class BitWriter {
 public:
  void put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      if (used_ == 0) {
        out_.push_back('\0');
      }
      if ((value >> i) & 1) {
        out_.back() = static_cast<char>(static_cast<unsigned char>(out_.back()) | (1u << used_));
      }
      used_ = (used_ + 1) % 8;
    }
  }
  // Zero bits up to the next byte boundary.
  void align() { used_ = 0; }
  void bytes(std::string_view data) {
    align();
    out_ += data;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  int used_ = 0;
};

constexpr int kWindowBits = 22;
constexpr std::size_t kMaxMetaBlock = std::size_t{1} << 24;

// The bytes carried unchanged in uncompressed meta-blocks (RFC 7932, 9.1 and 9.2): a stream
// header, then per block up to 16 MiB its header and the bytes, then an empty last block.
// A file up to 16 MiB takes its size + 5 bytes.
std::string stored_stream(std::string_view data) {
  BitWriter w;
  w.put(1, 1);  // WBITS 18..24: 1, then WBITS - 17 in three bits
  w.put(kWindowBits - 17, 3);
  for (std::size_t at = 0; at < data.size(); at += kMaxMetaBlock) {
    const std::string_view block = data.substr(at, kMaxMetaBlock);
    const std::uint32_t mlen_minus_one = static_cast<std::uint32_t>(block.size() - 1);
    int nibbles = 4;
    while (nibbles < 6 && (mlen_minus_one >> (4 * nibbles)) != 0) {
      ++nibbles;
    }
    w.put(0, 1);            // ISLAST
    w.put(nibbles - 4, 2);  // MNIBBLES
    w.put(mlen_minus_one, 4 * nibbles);
    w.put(1, 1);  // ISUNCOMPRESSED
    w.bytes(block);
  }
  w.put(1, 1);  // ISLAST
  w.put(1, 1);  // ISLASTEMPTY
  return w.take();
}

std::optional<std::string> compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  if (out.empty()) {
    return std::nullopt;
  }
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, kWindowBits, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// A compressed stream when it is smaller than the file, else the file carried as is.
std::optional<std::string> encode(std::string_view data) {
  auto compressed = compress(data);
  if (!compressed) {
    return std::nullopt;
  }
  if (compressed->size() < data.size() || data.empty()) {
    return compressed;
  }
  return stored_stream(data);
}

bool decodes_to(std::string_view stream, std::string_view data) {
  std::string out(data.size(), '\0');
  std::size_t size = out.size();
  const auto result =
      BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()),
                              &size, reinterpret_cast<std::uint8_t*>(out.data()));
  return result == BROTLI_DECODER_RESULT_SUCCESS && size == data.size() && out == data;
}

// "'sha256-{base64 of the digest}'", the form of a content security policy hash source.
std::optional<std::string> hash_record(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, length);
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

// Scripts in the start page's load order, then any others by key.
bool script_before(const std::string& a, const std::string& b) {
  static constexpr std::string_view kOrder[] = {
      "/servers.js", "/main.js", "/theme.js", "/connect.js", "/window-controls.js", "/dom.js"};
  const auto rank = [](std::string_view key) {
    return std::find(std::begin(kOrder), std::end(kOrder), key) - std::begin(kOrder);
  };
  const auto ra = rank(a);
  const auto rb = rank(b);
  return ra != rb ? ra < rb : a < b;
}

// A C++ string literal, split into lines. Octal escapes always take three digits, so a
// following digit never joins them.
void write_literal(std::ostream& out, std::string_view bytes) {
  out << '"';
  std::size_t column = 0;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (column >= 96) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out << ch;
      column += 1;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out << escape;
      column += 4;
    }
  }
  out << '"';
}

// A file name as it may stand in a line comment: a newline or other control byte would end
// the comment early and turn the rest of the name into code.
std::string comment_text(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      ch = '_';
    }
  }
  return out;
}

std::string generate(const std::vector<Embedded>& assets,
                     const std::vector<std::string>& script_hashes) {
  std::ostringstream out;
  out << "// Generated by tools/embed_assets. Do not edit.\n"
         "#include \"config/embedded_data.hpp\"\n\n"
         "namespace varnel::config::embedded {\n"
         "namespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "// " << comment_text(assets[i].key) << ": " << assets[i].size << " bytes\n";
    out << "constexpr char kStream" << i << "[] =\n    ";
    write_literal(out, assets[i].stream);
    out << ";\n\n";
  }
  out << "constexpr Asset kAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "    {";
    write_literal(out, assets[i].key);
    out << ", {kStream" << i << ", sizeof kStream" << i << " - 1}, " << assets[i].size << "},\n";
  }
  out << "};\n\n";
  if (!script_hashes.empty()) {
    out << "constexpr std::string_view kScriptHashes[] = {\n";
    for (const std::string& text : script_hashes) {
      out << "    ";
      write_literal(out, text);
      out << ",\n";
    }
    out << "};\n\n";
  }
  out << "}  // namespace\n\n"
         "std::span<const Asset> assets() { return kAssets; }\n\n"
         "std::span<const std::string_view> script_hashes() { return "
      << (script_hashes.empty() ? "{}" : "kScriptHashes")
      << "; }\n\n"
         "}  // namespace varnel::config::embedded\n";
  return out.str();
}

int fail(const std::string& message) {
  std::cerr << "embed_assets: " << message << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return fail("usage: embed_assets OUTPUT.cpp FOLDER [KEY=PATH ...]");
  }
  const fs::path output = argv[1];
  const fs::path folder = argv[2];

  std::vector<Input> inputs;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, error), end;
  if (error) {
    return fail("cannot read " + folder.string() + ": " + error.message());
  }
  for (; it != end; it.increment(error)) {
    if (error) {
      return fail("cannot read " + folder.string() + ": " + error.message());
    }
    if (it->is_regular_file()) {
      inputs.push_back({"/" + it->path().lexically_relative(folder).generic_string(), it->path()});
    }
  }
  for (int i = 3; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const std::size_t equals = argument.find('=');
    if (equals == std::string_view::npos || argument.substr(0, 1) != "/") {
      return fail("expected /KEY=PATH, got " + std::string(argument));
    }
    inputs.push_back({std::string(argument.substr(0, equals)), argument.substr(equals + 1)});
  }
  std::sort(inputs.begin(), inputs.end(),
            [](const Input& a, const Input& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    if (inputs[i].key == inputs[i - 1].key) {
      return fail("two files for the key " + inputs[i].key);
    }
  }

  std::vector<Embedded> assets;
  std::vector<std::string> scripts;
  std::vector<std::pair<std::string, std::string>> hashes;
  for (const Input& input : inputs) {
    const auto data = read_file(input.path);
    if (!data) {
      return fail("cannot read " + input.path.string());
    }
    auto stream = encode(*data);
    if (!stream || !decodes_to(*stream, *data)) {
      return fail("cannot compress " + input.path.string());
    }
    if (input.key.size() > 3 && input.key.ends_with(".js")) {
      const auto record = hash_record(*data);
      if (!record) {
        return fail("cannot hash " + input.path.string());
      }
      hashes.emplace_back(input.key, *record);
    }
    assets.push_back({input.key, std::move(*stream), data->size()});
  }
  std::sort(hashes.begin(), hashes.end(),
            [](const auto& a, const auto& b) { return script_before(a.first, b.first); });
  for (auto& [key, record] : hashes) {
    scripts.push_back(std::move(record));
  }

  const std::string source = generate(assets, scripts);
  // Write beside the output and rename, so a failed run leaves no half file behind.
  const fs::path partial = output.string() + ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(source.data(), static_cast<std::streamsize>(source.size()));
    out.close();
    if (!out) {
      return fail("cannot write " + partial.string());
    }
  }
  fs::rename(partial, output, error);
  if (error) {
    return fail("cannot write " + output.string() + ": " + error.message());
  }
  return 0;
}
