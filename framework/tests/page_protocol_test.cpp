/*
 * Tests the page protocol's two entry points, serve_page_request and page_request_key, against an
 * in-memory asset store. MapAssets answers lookups from a map and logs every key it was asked for,
 * so one test can check the order of fallbacks while the others check only the response. The
 * request key is derived first: the origin, query and fragment are stripped, separators are
 * cleaned and percent escapes are decoded. The store is then tried under a fixed chain of keys,
 * and the Content-Type comes from the request path, the body's signature and the extension, in
 * that order.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desk/page_protocol.hpp"

using namespace desk;

namespace {

// Starts with the eight-byte PNG signature, so bodies built from it are sniffed as PNG even under
// a name that is not ".png".
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";

// An in-memory provider with the names of the shipped interface; it records what it was asked.
class MapAssets : public AssetProvider {
 public:
  // The map is moved in and never changes afterwards; only the log of asked keys changes.
  explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}

  // Every key is logged, misses included, under the mutex, and then looked up exactly. A hit
  // returns a byte copy of the stored text; a miss returns nullopt.
  std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(key);
    auto it = files_.find(std::string(key));
    if (it == files_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }
  // The store offers nothing to list and no CSP hashes, so these tests depend on lookup_asset
  // alone.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override {
    return {};
  }
  std::vector<CspHash> page_csp_hashes(std::string_view) const override { return {}; }

  // Returns the log and empties it, so each case in the lookup-order test sees only the keys of
  // its own request.
  std::vector<std::string> take_asked() const {
    std::lock_guard lock(mutex_);
    return std::exchange(asked_, {});
  }

 private:
  std::map<std::string, std::string> files_;
  // Mutable, because lookup_asset is const yet must append to the log.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

// The fixture's store; the main page sits at "/index.html", which is the last fallback of every
// lookup.
MapAssets interface_files() {
  std::map<std::string, std::string> f = {
      {"/index.html", "<main page>"},           {"/assets/index-DjcjWrbm.js", "console.log('module')"},
      {"/assets/index-Be2UyLrM.css", "body{}"}, {"/splash.html", "<splash page>"},
      {"/splash.png", kPng + "splash"},         {"/icon.png", kPng + "icon"},
      {"/firebird.png", kPng + "firebird"},     {"/DB2.png", kPng + "db2"},
      {"/docs/index.html", "<docs>"},
  };
  // Adds one small SVG for each name, keyed "/NAME.svg", with the name inside the body so each
  // response can be told apart.
  for (const char* svg :
       {"sqlserver", "mysql", "postgresql", "mongo", "mariadb", "oracledb", "sqlite", "odbcdb", "acessdb"})
    f["/" + std::string(svg) + ".svg"] = std::string("<svg>") + svg + "</svg>";
  return MapAssets(std::move(f));
}

std::string body_of(const PageResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// Returns the first header with that exact name, or the "<absent>" marker, so a missing header is
// distinct from an empty one.
std::string header(const PageResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<absent>";
}

}  // namespace

// Every request here answers 200. A name the store lacks gets the main page's body but keeps the
// type of the requested name: "/db2.png" misses because keys are case-sensitive, and it is still
// typed image/png. Exactly two headers come back, in the order Content-Type, then
// Access-Control-Allow-Origin.
TEST(PageProtocol, ResolvesRequestsToTheirFilesOrTheMainPage) {
  const MapAssets assets = interface_files();
  struct Case {
    std::string uri;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      // The root, with and without a query; a fragment.
      {"app://localhost", "<main page>", "text/html"},
      {"app://localhost/", "<main page>", "text/html"},
      {"app://localhost/?x=1", "<main page>", "text/html"},
      {"/", "<main page>", "text/html"},
      {"", "<main page>", "text/html"},
      {"app://localhost/index.html#top", "<main page>", "text/html"},
      {"index.html", "<main page>", "text/html"},
      // One trailing "/" goes; a query after it too.
      {"app://localhost/assets/index-Be2UyLrM.css/", "body{}", "text/css"},
      {"/assets/index-Be2UyLrM.css/?v=2", "body{}", "text/css"},
      {"/assets/index-DjcjWrbm.js", "console.log('module')", "text/javascript"},
      // Percent-encoding, the ".html" fallback, a folder's index page.
      {"app://localhost/spl%61sh.html", "<splash page>", "text/html"},
      {"/splash", "<splash page>", "text/html"},
      {"/%73plash", "<splash page>", "text/html"},
      {"/docs", "<docs>", "text/html"},
      {"/assets%2Findex-Be2UyLrM.css", "body{}", "text/css"},
      // Separators: backslashes, doubled slashes, "." segments.
      {"/assets\\index-Be2UyLrM.css", "body{}", "text/css"},
      {"//assets//./index-Be2UyLrM.css", "body{}", "text/css"},
      {"./icon.png", kPng + "icon", "image/png"},
      {"icon.png", kPng + "icon", "image/png"},
      // Keys are case-sensitive; a name the store lacks gets the main page, typed by its name.
      {"/DB2.png", kPng + "db2", "image/png"},
      {"/db2.png", "<main page>", "image/png"},
      {"/no-such-page", "<main page>", "text/html"},
      {"/missing.svg", "<main page>", "image/svg+xml"},
      {"/assets/../index.html", "<main page>", "text/html"},
      {"/%E0%A4", "<main page>", "text/html"},
      {"/mysql.svg", "<svg>mysql</svg>", "image/svg+xml"},
      {"/acessdb.svg?raw", "<svg>acessdb</svg>", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const PageResponse r = serve_page_request(assets, c.uri);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), c.body);
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", c.type}));
    EXPECT_EQ(r.headers[1],
              (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "app://localhost"}));
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<absent>");
  }
}

// The order is: the key, then the key plus ".html", then the key plus "/index.html", then
// "/index.html", stopping at the first hit. For example, "/docs" asks three times and hits on
// "/docs/index.html". The root maps straight to "/index.html" and is asked once.
TEST(PageProtocol, TriesTheKeyThenPageThenFolderThenMainPage) {
  const MapAssets assets = interface_files();
  struct Case {
    std::string uri;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"/mysql.svg", {"/mysql.svg"}},
      {"/splash", {"/splash", "/splash.html"}},
      {"/docs", {"/docs", "/docs.html", "/docs/index.html"}},
      {"/nope", {"/nope", "/nope.html", "/nope/index.html", "/index.html"}},
      {"/", {"/index.html"}},
  };
  for (const auto& c : cases) {
    (void)serve_page_request(assets, c.uri);
    EXPECT_EQ(assets.take_asked(), c.asked) << c.uri;
  }
}

// Trailing slashes are dropped but "//" keeps one, backslashes become slashes, and "." segments
// vanish. Query and fragment are cut at whichever of "?" or "#" comes first. A "%" not followed by
// two hex digits stays literal.
TEST(PageProtocol, RequestKeys) {
  struct Case {
    std::string uri;
    std::string key;
  };
  const Case cases[] = {
      {"app://localhost", "/index.html"},
      {"app://localhost/?q", "/index.html"},
      {"#frag", "/index.html"},
      {"/a/b/", "/a/b"},
      {"/a/b//", "/a/b"},
      {"//", "/"},
      {"/a\\b\\.\\c", "/a/b/c"},
      {"/a?b#c", "/a"},
      {"/a#b?c", "/a"},
      {"/100%", "/100%"},
      {"/%zz%4", "/%zz%4"},
      {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
      // Ill-formed UTF-8: one U+FFFD for each maximal ill-formed part.
      {"/%FF.txt", "/\xEF\xBF\xBD.txt"},
      {"/%E0%A4", "/\xEF\xBF\xBD"},
      {"/%C0%AF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%F0%9F%98%80", "/\xF0\x9F\x98\x80"},
      {"/%F4%90%80%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/\xE2\x82", "/\xEF\xBF\xBD"},
      // The origin only counts at the front.
      {"/app://localhost/x", "/app:/localhost/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page_request_key(c.uri), c.key) << c.uri;
  // With an explicit origin, that origin is stripped instead of the default one.
  EXPECT_EQ(page_request_key("app://other/x.css", "app://other"), "/x.css");
}

// A ".svg" path is typed SVG whatever its content. Otherwise a recognised signature beats the
// extension, an extension is matched regardless of case, and an unknown one falls back to
// text/html.
TEST(PageProtocol, ContentTypeGoesByPathThenSignatureThenExtension) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg";
  const std::string gif = "GIF89a....";
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
  const std::string ico = std::string("\0\0\1\0\1\0", 6);
  MapAssets assets({{"/index.html", "<main page>"},
                    {"/pic.svg", kPng},
                    {"/logo.png", "<svg/>"},
                    {"/photo", jpeg},
                    {"/anim.bin", gif},
                    {"/img.css", webp},
                    {"/favicon.ico", ico},
                    {"/data.json", "{}"},
                    {"/font.woff2", "wOF2...."},
                    {"/x.unknownext", "?"},
                    {"/UPPER.CSS", "b{}"}});
  struct Case {
    std::string uri;
    std::string type;
  };
  const Case cases[] = {
      {"/pic.svg", "image/svg+xml"},  // the path's ".svg" wins over the content
      {"/logo.png", "image/png"},     // no signature: the extension
      {"/photo", "image/jpeg"},       // a signature and no extension
      {"/anim.bin", "image/gif"},       {"/img.css", "image/webp"},  // a signature beats the extension
      {"/favicon.ico", "image/x-icon"}, {"/data.json", "application/json"}, {"/font.woff2", "font/woff2"},
      {"/x.unknownext", "text/html"},   {"/UPPER.CSS", "text/css"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(header(serve_page_request(assets, c.uri), "Content-Type"), c.type) << c.uri;
}

// The origin argument is echoed in the CORS header. With no "/index.html" in the store, a miss
// gives 404 with an empty body, yet still carries both headers.
TEST(PageProtocol, HeadersCarryThePagesOriginAndAStoreWithoutMainPageIsNotFound) {
  const MapAssets assets = interface_files();
  const PageResponse r = serve_page_request(assets, "app://example/splash.html", "app://example");
  EXPECT_EQ(body_of(r), "<splash page>");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "app://example");

  // A provider that holds no main page has nothing to fall back to: not found, not an empty page.
  const MapAssets bare(std::map<std::string, std::string>{{"/only.css", "b{}"}});
  const PageResponse missing = serve_page_request(bare, "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());
  ASSERT_EQ(missing.headers.size(), 2u);
  EXPECT_EQ(header(missing, "Access-Control-Allow-Origin"), "app://localhost");
  EXPECT_EQ(header(serve_page_request(bare, "/only.css"), "Content-Type"), "text/css");
}
