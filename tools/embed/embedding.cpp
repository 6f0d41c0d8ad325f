#include "embedding.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "kestro/brotli_stream.hpp"
#include "kestro/perfect_hash_builder.hpp"

namespace kestro::embed {
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

struct ScriptTag {
  std::string type;
  std::string src;
  bool has_src = false;
};

// The attributes of every <script> start tag outside comments. Enough HTML for a built page:
// quoted and unquoted values, any letter case, comments skipped.
std::vector<ScriptTag> script_tags(std::string_view html) {
  std::vector<ScriptTag> tags;
  const std::string low = lower(html);
  std::size_t at = 0;
  while (at < low.size()) {
    const std::size_t lt = low.find('<', at);
    if (lt == std::string::npos) break;
    if (low.compare(lt, 4, "<!--") == 0) {
      const std::size_t end = low.find("-->", lt + 4);
      if (end == std::string::npos) break;
      at = end + 3;
      continue;
    }
    at = lt + 1;
    if (low.compare(lt, 7, "<script") != 0 || lt + 7 >= low.size() ||
        !(is_space(low[lt + 7]) || low[lt + 7] == '>' || low[lt + 7] == '/'))
      continue;
    ScriptTag tag;
    std::size_t p = lt + 7;
    while (p < low.size() && low[p] != '>') {
      if (is_space(low[p]) || low[p] == '/') {
        ++p;
        continue;
      }
      const std::size_t name_start = p;
      while (p < low.size() && !is_space(low[p]) && low[p] != '=' && low[p] != '>' && low[p] != '/')
        ++p;
      const std::string name = low.substr(name_start, p - name_start);
      while (p < low.size() && is_space(low[p]))
        ++p;
      std::string value;
      if (p < low.size() && low[p] == '=') {
        ++p;
        while (p < low.size() && is_space(low[p]))
          ++p;
        if (p < low.size() && (low[p] == '"' || low[p] == '\'')) {
          const char quote = low[p];
          const std::size_t end = low.find(quote, p + 1);
          if (end == std::string::npos) {
            p = low.size();
            break;
          }
          value = std::string(html.substr(p + 1, end - p - 1));
          p = end + 1;
        } else {
          const std::size_t start = p;
          while (p < low.size() && !is_space(low[p]) && low[p] != '>')
            ++p;
          value = std::string(html.substr(start, p - start));
        }
      }
      if (name == "type") tag.type = lower(value);
      if (name == "src") {
        tag.src = value;
        tag.has_src = true;
      }
    }
    tags.push_back(std::move(tag));
    at = p;
  }
  return tags;
}

std::string trim(std::string s) {
  while (!s.empty() && is_space(s.back()))
    s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i]))
    ++i;
  return s.substr(i);
}

// "/" + the segments of a page-relative address; the main page lies at the root.
std::string key_of_address(std::string address) {
  address = trim(std::move(address));
  if (const auto cut = address.find_first_of("?#"); cut != std::string::npos) address.resize(cut);
  const std::size_t colon = address.find(':');
  if (address.rfind("//", 0) == 0 || (colon != std::string::npos && colon < address.find('/')))
    throw std::runtime_error("index.html loads its module script from outside its own origin (\"" + address +
                             "\"); the store can only serve files of dist/");
  std::string key;
  std::size_t start = 0;
  while (start <= address.size()) {
    std::size_t end = address.find('/', start);
    if (end == std::string::npos) end = address.size();
    const std::string_view seg(address.data() + start, end - start);
    if (!seg.empty() && seg != ".") {
      key += '/';
      key += seg;
    }
    start = end + 1;
  }
  return key;
}

}  // namespace

std::vector<DistFile> read_dist(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec))
    throw std::runtime_error("the built web interface " + dist.string() +
                             " does not exist: run scripts/build-web.sh (or make build) first");
  if (!fs::is_regular_file(dist / "index.html", ec))
    throw std::runtime_error("the built web interface " + dist.string() +
                             " has no index.html: run scripts/build-web.sh (or make build) first");
  std::vector<DistFile> files;
  for (auto it = fs::recursive_directory_iterator(dist, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const fs::path rel = fs::relative(it->path(), dist);
    files.push_back({"/" + rel.generic_string(), read_file(it->path())});
  }
  std::sort(files.begin(), files.end(), [](const DistFile& a, const DistFile& b) { return a.key < b.key; });
  return files;
}

std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> data) {
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> enc(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  if (!enc) throw std::runtime_error("cannot create a Brotli encoder");
  BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, 11);
  BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, 22);
  BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_SIZE_HINT,
                            static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), 1u << 30)));

  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  std::size_t avail_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::size_t produced = 0;
  while (true) {
    if (produced == out.size()) out.resize(out.size() * 2);
    std::size_t avail_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    if (!BrotliEncoderCompressStream(enc.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                     &next_out, nullptr))
      throw std::runtime_error("Brotli compression failed");
    produced = static_cast<std::size_t>(next_out - out.data());
    if (BrotliEncoderIsFinished(enc.get())) break;
  }
  out.resize(produced);
  return out;
}

std::vector<std::uint8_t> brotli_decompress(std::span<const std::uint8_t> stream) {
  auto out = decode_brotli_stream(stream);
  if (!out) throw std::runtime_error("not a complete Brotli stream");
  return std::move(*out);
}

std::string csp_sha256(std::span<const std::uint8_t> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1 ||
      digest_len != 32)
    throw std::runtime_error("SHA-256 failed");
  unsigned char base64[64];
  const int n = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(n)) + "'";
}

std::string module_script_key(std::string_view html) {
  std::vector<std::string> modules;
  for (const auto& tag : script_tags(html))
    if (trim(tag.type) == "module" && tag.has_src) modules.push_back(tag.src);
  if (modules.empty())
    throw std::runtime_error("index.html loads no module script (<script type=\"module\" src=...>)");
  if (modules.size() > 1)
    throw std::runtime_error("index.html loads " + std::to_string(modules.size()) +
                             " module scripts; the store's script hash covers exactly one");
  std::string key = key_of_address(modules.front());
  if (key.empty()) throw std::runtime_error("index.html names an empty module script address");
  return key;
}

std::string cpp_string_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {  // '?' would risk a trigraph
      out += static_cast<char>(c);
    } else {
      static const char digits[] = "01234567";
      out += '\\';
      out += digits[(c >> 6) & 7];
      out += digits[(c >> 3) & 7];
      out += digits[c & 7];
    }
  }
  out += '"';
  return out;
}

namespace {

std::string asm_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

GeneratedStore generate_store(const std::vector<DistFile>& files, std::string_view name,
                              const fs::path& blob_path) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') ||
      !std::all_of(name.begin(), name.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }))
    throw std::runtime_error("the store's name must be a C++ identifier");

  const auto index =
      std::find_if(files.begin(), files.end(), [](const DistFile& f) { return f.key == "/index.html"; });
  if (index == files.end()) throw std::runtime_error("the built web interface has no index.html");
  const std::string script_key = module_script_key(
      std::string_view(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size()));
  const auto script =
      std::find_if(files.begin(), files.end(), [&](const DistFile& f) { return f.key == script_key; });
  if (script == files.end())
    throw std::runtime_error("index.html loads the module script " + script_key +
                             ", which is not in the built web interface");

  std::vector<std::string> keys;
  for (const auto& f : files)
    keys.push_back(f.key);
  const auto layout = assets::build_perfect_hash(keys);

  std::vector<std::size_t> file_in_slot(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    file_in_slot[layout.slot_of_key[i]] = i;

  GeneratedStore out;
  out.file_count = files.size();
  struct Placed {
    std::size_t offset, size;
  };
  std::vector<Placed> placed(files.size());
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    const DistFile& f = files[file_in_slot[slot]];
    auto stream = brotli_compress(f.bytes);
    // A stream that does not give back its file would be served as a miss at run time.
    if (brotli_decompress(stream) != f.bytes)
      throw std::runtime_error("Brotli round trip failed for " + f.key);
    placed[slot] = {out.blob.size(), stream.size()};
    out.blob.insert(out.blob.end(), stream.begin(), stream.end());
    out.unpacked_bytes += f.bytes.size();
  }
  out.stored_bytes = out.blob.size();

  const std::string blob_symbol = "kestro_assets_" + std::string(name) + "_blob";

  std::ostringstream s;
  s << "/* Generated by kestro-embed-assets. Do not edit. */\n"
    << "\t.section .rodata.kestro_assets_" << name << ",\"a\",@progbits\n"
    << "\t.globl " << blob_symbol << "\n"
    << "\t.type " << blob_symbol << ", @object\n"
    << "\t.balign 16\n"
    << blob_symbol << ":\n"
    << "\t.incbin " << asm_string(fs::absolute(blob_path).string()) << "\n"
    << "\t.size " << blob_symbol << ", . - " << blob_symbol << "\n"
    << "\t.section .note.GNU-stack,\"\",@progbits\n";
  out.assembly = s.str();

  std::ostringstream t;
  t << "// Generated by kestro-embed-assets. Do not edit.\n"
    << "#include \"kestro/asset_tables.hpp\"\n\n"
    << "extern \"C\" const std::uint8_t " << blob_symbol << "[" << out.blob.size() << "];\n\n"
    << "namespace kestro::assets {\n";
  if (name != "embedded_store") t << "extern const StoreTables " << name << ";\n";
  t << "namespace {\n\n"
    << "constexpr Displacement k_displacements[] = {\n";
  for (const auto& d : layout.displacements)
    t << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  t << "};\n\n"
    << "constinit const FileEntry k_files[] = {\n";
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    const DistFile& f = files[file_in_slot[slot]];
    t << "    {std::string_view(" << cpp_string_literal(f.key) << ", " << f.key.size() << "), "
      << "std::span<const std::uint8_t>(" << blob_symbol << " + " << placed[slot].offset << ", "
      << placed[slot].size << "), " << f.bytes.size() << "u},\n";
  }
  t << "};\n\n"
    << "// The main page's module script, " << script_key << ".\n"
    << "constexpr HashEntry k_global_hashes[] = {\n"
    << "    {HashKind::Script, " << cpp_string_literal(csp_sha256(script->bytes)) << "},\n"
    << "};\n\n"
    << "}  // namespace\n\n"
    << "constinit const StoreTables " << name << "{\n"
    << "    PerfectHashIndex<FileEntry>{" << layout.hash_key << "ull, k_displacements, k_files},\n"
    << "    k_global_hashes,\n"
    << "    PerfectHashIndex<PageHashes>{0, {}, {}},\n"
    << "};\n\n"
    << "}  // namespace kestro::assets\n";
  out.tables = t.str();
  return out;
}

}  // namespace kestro::embed
