#pragma once
// The steps of kestro-embed-assets, apart from its command line so the tests can call them.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::embed {

struct DistFile {
  std::string key;  // "/" + the path inside dist/, "/" between directories
  std::vector<std::uint8_t> bytes;
};

// Every regular file under `dist`, sorted by key. Throws std::runtime_error with a text meant for
// whoever runs the build when the folder or its "index.html" is missing.
std::vector<DistFile> read_dist(const std::filesystem::path& dist);

// The whole input as one Brotli stream, quality 11, 22-bit window; also when it comes out longer.
std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> data);

// The stream decoded in one go; throws when it is not a complete, valid stream.
std::vector<std::uint8_t> brotli_decompress(std::span<const std::uint8_t> stream);

// "'sha256-" + Base64 (with padding) of the SHA-256 digest + "'".
std::string csp_sha256(std::span<const std::uint8_t> data);

// The store key of the main page's one module script ("/assets/index-abc.js"), from the page's
// HTML. Throws when the page names none, several, or one outside its own origin.
std::string module_script_key(std::string_view html);

struct GeneratedStore {
  std::vector<std::uint8_t> blob;  // every stream, back to back, in slot order
  std::string assembly;            // places `blob` in the executable
  std::string tables;              // the C++ tables that refer to it
  std::size_t file_count = 0;
  std::size_t stored_bytes = 0;
  std::size_t unpacked_bytes = 0;
};

// Builds the store `name` (a C++ identifier, the name of the tables' object in
// kestro::assets) from the files; `blob_path` is where the blob will be written, for .incbin.
GeneratedStore generate_store(const std::vector<DistFile>& files, std::string_view name,
                              const std::filesystem::path& blob_path);

// C++ string-literal text for arbitrary bytes (octal escapes for anything not plainly printable).
std::string cpp_string_literal(std::string_view bytes);

}  // namespace kestro::embed
