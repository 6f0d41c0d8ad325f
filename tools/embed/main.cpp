// kestro-embed-assets: turns the built web interface into the embedded asset store.
//
//   kestro-embed-assets --dist DIR --name IDENT --out-dir DIR
//
// writes IDENT.bin (every file as one Brotli stream), IDENT.S (places the blob in the
// executable with .incbin, so the compiler never parses megabytes of array text) and
// IDENT.cpp (the perfect-hash file index, the script hash, the empty per-page index).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "embedding.hpp"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const void* data, std::size_t size) {
  const fs::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + partial.string());
  }
  fs::rename(partial, path);
}

int usage() {
  std::fprintf(stderr, "usage: kestro-embed-assets --dist DIR --name IDENT --out-dir DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dist, name, out_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--dist")
      dist = argv[++i];
    else if (arg == "--name")
      name = argv[++i];
    else if (arg == "--out-dir")
      out_dir = argv[++i];
    else
      return usage();
  }
  if (dist.empty() || name.empty() || out_dir.empty()) return usage();

  try {
    const auto files = kestro::embed::read_dist(dist);
    fs::create_directories(out_dir);
    const fs::path blob_path = fs::path(out_dir) / (name + ".bin");
    const auto store = kestro::embed::generate_store(files, name, blob_path);
    write_file(blob_path, store.blob.data(), store.blob.size());
    write_file(fs::path(out_dir) / (name + ".S"), store.assembly.data(), store.assembly.size());
    write_file(fs::path(out_dir) / (name + ".cpp"), store.tables.data(), store.tables.size());
    std::printf("kestro-embed-assets: %zu files from %s, %zu bytes stored for %zu bytes unpacked\n",
                store.file_count, dist.c_str(), store.stored_bytes, store.unpacked_bytes);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestro-embed-assets: %s\n", e.what());
    return 1;
  }
}
