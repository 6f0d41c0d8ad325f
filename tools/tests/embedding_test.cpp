/*
 * Tests the embedding tool's pieces and the built tool itself: finding the page's one module
 * script, Brotli streams, CSP hash strings, reading a dist folder, generating a store, and running
 * the tool and a CMake check script as child processes. Helpers write and read files inside
 * temporary folders and run command lines through popen, capturing output and exit code. The tool,
 * CMake and fixture paths come from the KESTRO_ macros.
 */
#include <gtest/gtest.h>

#include <brotli/decode.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "embedding.hpp"
#include "test_support/sandbox.hpp"

namespace fs = std::filesystem;
using namespace kestro::embed;

namespace {

using test_support::TempDir;

// Parent folders are created first so nested paths work; the temporary stream is flushed and
// closed at the end of the statement, so the file is complete before the next call.
void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RunResult {
  int exit_code;
  std::string output;
};

// Runs a command line to its end, its standard error joined to its output.
RunResult run(const std::string& command) {
  // The shell merges standard error into the pipe, so error messages appear in output.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  // Reads until fread returns 0, that is, until the command closes its output.
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe))
    out.append(buf, n);
  const int status = pclose(pipe);
  // The exit code is kept only for a normal exit; a signal or a failed pclose gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A view over the string's own bytes, valid only while that string lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The window size a stream declares in its first bits (RFC 7932, section 9.1).
int declared_window_bits(std::span<const std::uint8_t> stream) {
  const unsigned b = stream[0];
  if ((b & 1) == 0) return 16;
  const unsigned n = (b >> 1) & 7;
  if (n != 0) return 17 + static_cast<int>(n);
  const unsigned m = (b >> 4) & 7;
  return m == 1 ? -1 : (m == 0 ? 17 : 8 + static_cast<int>(m));
}

// A page with one local module script at /assets/app.js, shared by the ModuleScript, ReadDist and
// GenerateStore tests.
const char* kMainPage =
    "<!doctype html><html><head><script type=\"module\" crossorigin "
    "src=\"/assets/app.js\"></script></head></html>";

}  // namespace

TEST(ModuleScript, FindsTheOneModuleScriptOfThePage) {
  struct Case {
    const char* html;
    const char* key;
  };
  // Covers quote styles, upper case, relative src resolved from the root, query and fragment
  // dropped, classic, commented-out and inline scripts ignored, path segments normalised, and a
  // tag named scripts not taken for script.
  const Case cases[] = {
      {kMainPage, "/assets/app.js"},
      {"<script type='module' src='./assets/app.js'></script>", "/assets/app.js"},
      {"<SCRIPT TYPE=MODULE SRC=assets/app.js></SCRIPT>", "/assets/app.js"},
      {"<script src=\"/assets/app.js?v=3#x\" type=\"module\"></script>", "/assets/app.js"},
      {"<script src=\"/classic.js\"></script><script type=\"module\" src=\"/m.js\"></script>", "/m.js"},
      {"<!-- <script type=\"module\" src=\"/old.js\"></script> --><script type=\"module\" "
       "src=\"/new.js\"></script>",
       "/new.js"},
      {"<script type=\"module\">import './inline.js'</script><script type=\"module\" "
       "src=\"/a//b/./c.js\"></script>",
       "/a/b/c.js"},
      {"<scripts type=\"module\" src=\"/no.js\"><script type=\"module\" src=\"/yes.js\">", "/yes.js"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(module_script_key(c.html), c.key) << c.html;
}

TEST(ModuleScript, RefusesPagesWithoutExactlyOneLocalModuleScript) {
  // No script, only a classic one, two module scripts, a remote or protocol-relative src, and an
  // empty src must all throw.
  const char* cases[] = {
      "<html><body>no script</body></html>",
      "<script src=\"/classic.js\"></script>",
      "<script type=\"module\" src=\"/a.js\"></script><script type=\"module\" src=\"/b.js\"></script>",
      "<script type=\"module\" src=\"https://cdn.example/app.js\"></script>",
      "<script type=\"module\" src=\"//cdn.example/app.js\"></script>",
      "<script type=\"module\" src=\"\"></script>",
  };
  for (const char* html : cases)
    EXPECT_THROW(module_script_key(html), std::runtime_error) << html;
}

TEST(Brotli, EveryInputBecomesOneStreamWithA22BitWindow) {
  std::mt19937_64 rng(3);
  std::string noise(5000, '\0');
  for (char& c : noise)
    c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "body { margin: 0; } /* " + std::to_string(i % 17) + " */\n";
  // The empty and one-byte inputs check that even trivial data gives a stream with the 22-bit
  // window header.
  const std::string inputs[] = {"", "x", text, noise};
  for (const auto& input : inputs) {
    const auto stream = brotli_compress(bytes_of(input));
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(declared_window_bits(stream), 22) << input.size() << " bytes";
    const auto back = brotli_decompress(stream);
    EXPECT_EQ(std::string(back.begin(), back.end()), input);
    // A stream the plain library call decodes as well.
    std::vector<std::uint8_t> out(input.size() + 1);
    std::size_t out_size = out.size();
    ASSERT_EQ(BrotliDecoderDecompress(stream.size(), stream.data(), &out_size, out.data()),
              BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(out_size, input.size());
  }
  // Noise comes out longer, and is stored that way all the same.
  EXPECT_GT(brotli_compress(bytes_of(noise)).size(), noise.size());
  EXPECT_LT(brotli_compress(bytes_of(text)).size(), text.size() / 10);
}

TEST(Brotli, DamagedStreamsAreRefused) {
  const auto stream = brotli_compress(bytes_of(std::string(3000, 'a') + "tail"));
  // A stream missing its last byte, one with a trailing zero byte after a complete stream, and
  // four 0xff bytes must all be refused.
  auto cut = stream;
  cut.pop_back();
  EXPECT_THROW(brotli_decompress(cut), std::runtime_error);
  auto extra = stream;
  extra.push_back(0);
  EXPECT_THROW(brotli_decompress(extra), std::runtime_error);
  const std::vector<std::uint8_t> junk = {0xff, 0xff, 0xff, 0xff};
  EXPECT_THROW(brotli_decompress(junk), std::runtime_error);
}

TEST(CspHash, IsTheQuotedBase64Sha256) {
  // Known SHA-256 digests of "" and "abc".
  EXPECT_EQ(csp_sha256(bytes_of("")), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_sha256(bytes_of("abc")), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // 53 is one quote, "sha256-" (7), 44 base64 characters for 32 digest bytes, and the closing
  // quote.
  EXPECT_EQ(csp_sha256(bytes_of(std::string(100000, 'q'))).size(), 53u);
}

TEST(ReadDist, KeysAreSlashPathsInByteOrder) {
  TempDir dir{"kestro-embed"};
  write(dir.path() / "index.html", kMainPage);
  write(dir.path() / "assets" / "app.js", "export {}");
  write(dir.path() / "B.png", "b");
  write(dir.path() / "a b.svg", "<svg/>");
  write(dir.path() / "deep" / "er" / "x.txt", "");
  const auto files = read_dist(dir.path());
  std::vector<std::string> keys;
  for (const auto& f : files)
    keys.push_back(f.key);
  // Keys start with "/" and sort by byte value, so "/B.png" precedes "/a b.svg"; the indices 2 and
  // 3 below rely on this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"/B.png", "/a b.svg", "/assets/app.js", "/deep/er/x.txt",
                                            "/index.html"}));
  EXPECT_EQ(std::string(files[2].bytes.begin(), files[2].bytes.end()), "export {}");
  EXPECT_TRUE(files[3].bytes.empty());
}

TEST(ReadDist, MissingFolderOrMainPageSaysHowToBuildIt) {
  TempDir dir{"kestro-embed"};
  // Both a missing folder and the temporary folder, which holds no index.html, must throw with a
  // message naming the build script.
  for (const fs::path& p : {dir.path() / "nothing", dir.path()}) {
    try {
      read_dist(p);
      ADD_FAILURE() << "no error for " << p;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("scripts/build-web.sh"), std::string::npos) << e.what();
    }
  }
}

TEST(GenerateStore, RefusesAMainPageWhoseScriptIsNotThere) {
  std::vector<DistFile> files = {{"/index.html", {}}};
  const std::string page = kMainPage;
  files[0].bytes.assign(page.begin(), page.end());
  // The page names /assets/app.js, which is absent, so generation fails; adding that key, even
  // with empty bytes, is enough, and a name with spaces is rejected.
  EXPECT_THROW(generate_store(files, "store", "/tmp/x.bin"), std::runtime_error);
  files.push_back({"/assets/app.js", {}});
  EXPECT_NO_THROW(generate_store(files, "store", "/tmp/x.bin"));
  EXPECT_THROW(generate_store(files, "not an identifier", "/tmp/x.bin"), std::runtime_error);
}

// Two runs into separate folders must give byte-identical .bin and .cpp files; the .S file must
// pull in the blob by its full path.
TEST(EmbedTool, WritesTheSameStoreEveryTimeAndPlacesTheBlobByIncbin) {
  TempDir out{"kestro-embed"};
  const std::string tool = KESTRO_EMBED_TOOL;
  const std::string cmd = tool + " --dist " KESTRO_ASSET_FIXTURE_DIR " --name fixture_copy --out-dir ";
  auto first = run(cmd + (out.path() / "one").string());
  ASSERT_EQ(first.exit_code, 0) << first.output;
  EXPECT_NE(first.output.find("17 files"), std::string::npos) << first.output;
  auto second = run(cmd + (out.path() / "two").string());
  ASSERT_EQ(second.exit_code, 0) << second.output;

  EXPECT_EQ(slurp(out.path() / "one" / "fixture_copy.bin"), slurp(out.path() / "two" / "fixture_copy.bin"));
  EXPECT_EQ(slurp(out.path() / "one" / "fixture_copy.cpp"), slurp(out.path() / "two" / "fixture_copy.cpp"));
  const std::string assembly = slurp(out.path() / "one" / "fixture_copy.S");
  EXPECT_NE(assembly.find(".incbin \"" + (out.path() / "one" / "fixture_copy.bin").string() + "\""),
            std::string::npos)
      << assembly;
  EXPECT_NE(slurp(out.path() / "one" / "fixture_copy.cpp").find("HashKind::Script"), std::string::npos);
}

TEST(EmbedTool, FailsClearlyWithoutABuiltInterface) {
  TempDir dir{"kestro-embed"};
  fs::create_directories(dir.path() / "empty-dist");
  const std::string tool = KESTRO_EMBED_TOOL;
  for (const fs::path& dist : {dir.path() / "no-such-dist", dir.path() / "empty-dist"}) {
    auto r = run(tool + " --dist " + dist.string() + " --name s --out-dir " + (dir.path() / "out").string());
    // A missing or empty dist gives exit code 1, a hint and no generated .cpp; a --dist flag with
    // no value is a usage error with code 2.
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("scripts/build-web.sh"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "s.cpp"));
  }
  auto usage = run(tool + " --dist");
  EXPECT_EQ(usage.exit_code, 2) << usage.output;
}

TEST(ConfigureCheck, StopsWithAClearMessageWhenDistOrItsMainPageIsMissing) {
  TempDir dir{"kestro-embed"};
  fs::create_directories(dir.path() / "empty-dist");
  const std::string cmake = KESTRO_CMAKE_COMMAND;
  const std::string script = KESTRO_CHECK_DIST_SCRIPT;
  for (const fs::path& dist : {dir.path() / "no-such-dist", dir.path() / "empty-dist"}) {
    // The script runs in CMake's -P script mode with the dist folder passed as KESTRO_DIST_DIR.
    auto r = run(cmake + " -DKESTRO_DIST_DIR=" + dist.string() + " -P " + script);
    EXPECT_NE(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("scripts/build-web.sh"), std::string::npos) << r.output;
  }
  auto ok = run(cmake + " -DKESTRO_DIST_DIR=" KESTRO_ASSET_FIXTURE_DIR " -P " + script);
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
}
