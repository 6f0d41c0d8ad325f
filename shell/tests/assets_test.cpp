/*
 * Checks EmbeddedAssets against the 17-file fixture and the build's own store: each key decodes
 * back to the fixture file's bytes, lookups match whole keys only, the listed streams are Brotli,
 * a damaged stream is a miss, a wrong recorded size does no harm, the page protocol maps URIs to
 * files and content types, and concurrent lookups agree. Broken stores are assembled by hand from
 * build_perfect_hash and FileEntry slots.
 */
#include <gtest/gtest.h>

#include <brotli/decode.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "assets.hpp"
#include "definition.hpp"
#include "desk/page_protocol.hpp"
#include "kestro/perfect_hash_builder.hpp"

namespace kestro::assets {
// The 17-file fixture folder tools/tests/fixture-dist, generated exactly as dist/ is.
extern const StoreTables fixture_store;
}  // namespace kestro::assets

using namespace kestro;
namespace fs = std::filesystem;

namespace {

// SHA-256 of the fixture's script module, by `openssl dgst -sha256 -binary | base64`.
constexpr std::string_view kFixtureScriptHash = "'sha256-HmFn/AKDRTqZdAgcjZLA4M1B2Gnjmp2eCVJDTR18MjQ='";

using Bytes = std::vector<std::uint8_t>;

// Keys start with "/", which is dropped so the rest joins onto the fixture folder; EXPECT rather
// than ASSERT, so a missing file reads as empty bytes and fails the comparison that follows.
Bytes file_bytes(const std::string& key) {
  std::ifstream in(fs::path(KESTRO_ASSET_FIXTURE_DIR) / key.substr(1), std::ios::binary);
  EXPECT_TRUE(in) << key;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file of the fixture folder, by key.
std::map<std::string, Bytes> fixture_files() {
  std::map<std::string, Bytes> files;
  for (const auto& e : fs::recursive_directory_iterator(KESTRO_ASSET_FIXTURE_DIR))
    if (e.is_regular_file()) {
      // The key is "/" plus the relative path with forward slashes, e.g.
      // "/assets/index-Be2UyLrM.css", the form the store is looked up by.
      const std::string key = "/" + fs::relative(e.path(), KESTRO_ASSET_FIXTURE_DIR).generic_string();
      files[key] = file_bytes(key);
    }
  return files;
}

EmbeddedAssets fixture() { return EmbeddedAssets(assets::fixture_store); }

Bytes plain_decode(std::span<const std::uint8_t> stream, std::size_t expected_size) {
  // One spare byte: a stream that decodes to more than expected_size bytes either fails or comes
  // back with the wrong size, instead of matching by being cut to fit.
  Bytes out(expected_size + 1);
  std::size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(stream.size(), stream.data(), &size, out.data()),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

std::string header(const desk::PageResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  // A missing header reads as this marker, so absence can be compared like a value.
  return "<absent>";
}

}  // namespace

TEST(EmbeddedAssets, EveryFileDecodesToItsOwnBytesAndOnlyWholeKeysHit) {
  const EmbeddedAssets store = fixture();
  const auto files = fixture_files();
  ASSERT_EQ(files.size(), 17u);
  for (const auto& [key, bytes] : files) {
    const auto found = store.lookup_asset(key);
    ASSERT_TRUE(found) << key;
    EXPECT_EQ(*found, bytes) << key;
  }
  // The store compares whole keys; only the page protocol forms them.
  for (const char* miss : {"splash.html", "index.html", "assets/index-Be2UyLrM.css", "/Splash.html",
                           "/splash.html/", "/splash", "/db2.png", "", "/"})
    EXPECT_FALSE(store.lookup_asset(miss)) << miss;
  // Twelve bytes: "/index.html" (11) plus a NUL; a lookup that stopped at the NUL would hit.
  EXPECT_FALSE(store.lookup_asset(std::string_view("/index.html\0", 12)));
}

TEST(EmbeddedAssets, AFileThatBrotliMakesLongerStillDecodesToItself) {
  const EmbeddedAssets store = fixture();
  const Bytes original = file_bytes("/firebird.png");
  const auto listed = store.list_assets();
  const auto entry =
      std::find_if(listed.begin(), listed.end(), [](const auto& e) { return e.first == "/firebird.png"; });
  ASSERT_NE(entry, listed.end());
  // The listed stream is longer than the file, so the store keeps the Brotli stream even when it
  // saves no space.
  EXPECT_GT(entry->second.size(), original.size());
  EXPECT_EQ(store.lookup_asset("/firebird.png"), original);
}

TEST(EmbeddedAssets, ListGivesTheStoredStreams) {
  const EmbeddedAssets store = fixture();
  const auto files = fixture_files();
  const auto listed = store.list_assets();
  ASSERT_EQ(listed.size(), files.size());
  std::set<std::string> keys;
  for (const auto& [key, stream] : listed) {
    keys.emplace(key);
    const Bytes& original = files.at(std::string(key));
    // The bytes are the Brotli stream, with its 22-bit window, not the file.
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(stream[0] & 0x0f, 0x0b) << key;
    // Stored bytes differ from the file for every key, and decoding with the plain library call,
    // not the store, gives the file back.
    EXPECT_NE(Bytes(stream.begin(), stream.end()), original) << key;
    EXPECT_EQ(plain_decode(stream, original.size()), original) << key;
  }
  // Distinct keys: no key is listed twice.
  EXPECT_EQ(keys.size(), files.size());
}

TEST(EmbeddedAssets, EveryPageGetsTheOneScriptHash) {
  const EmbeddedAssets store = fixture();
  // Missing pages and the empty key get the same single hash as real pages.
  for (const char* key : {"/index.html", "/splash.html", "/mysql.svg", "/no-such-page", ""}) {
    const auto hashes = store.page_csp_hashes(key);
    ASSERT_EQ(hashes.size(), 1u) << key;
    EXPECT_EQ(hashes[0].kind, desk::CspHash::Kind::Script);
    EXPECT_EQ(hashes[0].text, kFixtureScriptHash);
    // 53 = "'sha256-" (8) + 44 base64 characters of a 32-byte digest + the closing quote.
    EXPECT_EQ(hashes[0].text.size(), 53u);
  }
}

TEST(EmbeddedAssets, AStreamThatDoesNotDecodeIsAMiss) {
  const EmbeddedAssets good = fixture();
  std::span<const std::uint8_t> main_page, style;
  for (const auto& [key, stream] : good.list_assets()) {
    if (key == "/index.html") main_page = stream;
    if (key == "/assets/index-Be2UyLrM.css") style = stream;
  }
  const Bytes truncated(style.begin(), style.end() - 1);
  Bytes trailing(style.begin(), style.end());
  trailing.push_back(0);
  const Bytes junk = {0x1b, 0xff, 0xff, 0xff, 0x00, 0x12};
  const Bytes nothing;

  const std::vector<std::string> keys = {"/index.html", "/cut.css",   "/extra.css",
                                         "/junk.css",   "/empty.css", "/good.css"};
  const std::vector<std::span<const std::uint8_t>> streams = {main_page, truncated, trailing,
                                                              junk,      nothing,   style};
  // Each FileEntry is placed at the slot the layout gives its key, slot_of_key[i] being the slot
  // of keys[i].
  const auto layout = assets::build_perfect_hash(keys);
  std::vector<assets::FileEntry> slots(keys.size());
  // The damaged streams are recorded with the style's own size: a buffer of the right size must
  // not make a cut or overlong stream pass.
  const std::size_t style_size = file_bytes("/assets/index-Be2UyLrM.css").size();
  for (std::size_t i = 0; i < keys.size(); ++i)
    slots[layout.slot_of_key[i]] = {keys[i], streams[i], i == 0 ? 0 : style_size};
  // The other two tables are left empty; with them empty, /index.html has no script hash.
  const assets::StoreTables tables{{layout.hash_key, layout.displacements, slots}, {}, {}};
  const EmbeddedAssets store(tables);

  EXPECT_TRUE(store.lookup_asset("/good.css"));
  for (const char* bad : {"/cut.css", "/extra.css", "/junk.css", "/empty.css"}) {
    EXPECT_FALSE(store.lookup_asset(bad)) << bad;
    // The page protocol then ends at the main page.
    const auto r = desk::serve_page_request(store, bad);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, file_bytes("/index.html")) << bad;
  }
  EXPECT_TRUE(store.page_csp_hashes("/index.html").empty());
}

TEST(EmbeddedAssets, ARecordedSizeThatIsWrongStillGivesTheFile) {
  const EmbeddedAssets good = fixture();
  std::span<const std::uint8_t> style;
  for (const auto& [key, stream] : good.list_assets()) {
    if (key == "/assets/index-Be2UyLrM.css") style = stream;
  }
  const Bytes expected = file_bytes("/assets/index-Be2UyLrM.css");
  // Recorded sizes of 0, 1, one short, exact and three times the file all give the whole file: the
  // recorded size neither limits nor pads the output.
  for (std::size_t recorded :
       {std::size_t{0}, std::size_t{1}, expected.size() - 1, expected.size(), expected.size() * 3}) {
    const std::vector<std::string> keys = {"/s.css"};
    const auto layout = assets::build_perfect_hash(keys);
    std::vector<assets::FileEntry> slots = {{keys[0], style, recorded}};
    const EmbeddedAssets store(assets::StoreTables{{layout.hash_key, layout.displacements, slots}, {}, {}});
    const auto bytes = store.lookup_asset("/s.css");
    ASSERT_TRUE(bytes) << recorded;
    EXPECT_EQ(*bytes, expected) << recorded;
  }
}

TEST(EmbeddedAssets, PageProtocolServesTheFixtureStore) {
  const EmbeddedAssets store = fixture();
  struct Case {
    std::string uri;
    std::string file;  // the key whose bytes answer
  };
  // Bare host and "/" give /index.html; query and fragment are dropped; a trailing "/" is trimmed;
  // "%61" decodes to "a"; "/splash" finds splash.html; unknown paths and "/db2.png" fall back to
  // /index.html since keys are case-sensitive; a bare key, with or without "/", is taken as a
  // path.
  const Case cases[] = {
      {"app://localhost", "/index.html"},
      {"app://localhost/", "/index.html"},
      {"app://localhost/?lang=en", "/index.html"},
      {"app://localhost/index.html#section", "/index.html"},
      {"app://localhost/assets/index-Be2UyLrM.css/", "/assets/index-Be2UyLrM.css"},
      {"app://localhost/spl%61sh.html", "/splash.html"},
      {"app://localhost/splash", "/splash.html"},
      {"app://localhost/splash.png", "/splash.png"},
      {"app://localhost/no-such-file.js", "/index.html"},
      {"app://localhost/db2.png", "/index.html"},
      {"app://localhost/DB2.png", "/DB2.png"},
      {"app://localhost/icon.png", "/icon.png"},
      {"index.html", "/index.html"},
      {"/splash.html", "/splash.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto r = desk::serve_page_request(store, c.uri);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, file_bytes(c.file));
    // Two headers only; the allowed origin is one, and no Content-Security-Policy is sent even
    // though page_csp_hashes has one for every page.
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "app://localhost");
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<absent>");
  }
  // The content type of each stored file, as the page protocol sends it.
  const std::map<std::string, std::string> types = {
      {"/index.html", "text/html"},
      {"/assets/index-DjcjWrbm.js", "text/javascript"},
      {"/assets/index-Be2UyLrM.css", "text/css"},
      {"/splash.html", "text/html"},
      {"/splash.png", "image/png"},
      {"/icon.png", "image/png"},
      {"/firebird.png", "image/png"},
      {"/DB2.png", "image/png"},
      {"/sqlserver.svg", "image/svg+xml"},
      {"/acessdb.svg", "image/svg+xml"},
  };
  for (const auto& [key, type] : types)
    EXPECT_EQ(header(desk::serve_page_request(store, key), "Content-Type"), type) << key;
}

TEST(EmbeddedAssets, ConcurrentLookUpsEachGetTheirOwnBytes) {
  const EmbeddedAssets store = fixture();
  const auto files = fixture_files();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // 8 threads × 40 rounds × 17 files = 5440 lookups on one shared store; mismatches are counted
  // atomically and reported once after the joins.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 40; ++round)
        for (const auto& [key, bytes] : files)
          if (store.lookup_asset(key) != bytes) ++wrong;
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(EmbeddedAssets, TheBuildsStoreServesBothWindowsAndAScriptHash) {
  // Whatever dist/ this program was built from, it holds both pages and decodes every file.
  EmbeddedAssets store = assemble_embedded_assets();
  // setup() is called before any lookup on the build's store.
  store.setup();
  const auto listed = store.list_assets();
  ASSERT_FALSE(listed.empty());
  for (const auto& [key, stream] : listed) {
    // Every stored stream has the same first-byte mark as the fixture's, checked in the listing
    // test above.
    EXPECT_EQ(stream[0] & 0x0f, 0x0b) << key;
    EXPECT_TRUE(store.lookup_asset(key)) << key;
  }
  const auto hashes = store.page_csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, desk::CspHash::Kind::Script);
  EXPECT_EQ(hashes[0].text.size(), 53u);
  EXPECT_EQ(hashes[0].text.substr(0, 8), "'sha256-");
  EXPECT_EQ(hashes[0].text.back(), '\'');

  const auto main_page = store.lookup_asset("/index.html");
  const auto splash_page = store.lookup_asset("/splash.html");
  ASSERT_TRUE(main_page);
  ASSERT_TRUE(splash_page);

  // The definition carries this store, and each window's page comes from it.
  const desk::AppDefinition def = build_app_definition(assemble_embedded_assets());
  ASSERT_TRUE(def.assets);
  std::map<std::string, std::string> urls;
  for (const auto& w : def.config.windows)
    urls[w.label] = w.url;
  // Each window's configured url, served by the definition's store, gives the page bytes for that
  // window.
  EXPECT_EQ(desk::serve_page_request(*def.assets, urls.at("main")).body, *main_page);
  EXPECT_EQ(desk::serve_page_request(*def.assets, urls.at("splashscreen")).body, *splash_page);
  EXPECT_EQ(def.assets->list_assets().size(), listed.size());
}
