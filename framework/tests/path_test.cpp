// The path module: the user's folders and path arithmetic, directly and as page commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "desk/app.hpp"
#include "desk/mock.hpp"
#include "desk/paths.hpp"
#include "test_support/sandbox.hpp"

using namespace desk;

namespace {

// A private HOME and XDG environment for one test; everything is put back afterwards.
class PathEnv : public ::testing::Test {
 protected:
  // The XDG variables and TMPDIR are unset and HOME is pointed at a fresh folder. Each test
  // therefore starts from the fallback paths, and the tests set variables only on top of that.
  void SetUp() override {
    std::filesystem::create_directories(root_ / "home");
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"})
      env_.unset(name);
    env_.set("HOME", home());
  }
  std::string home() const { return (root_ / "home").string(); }
  std::string root() const { return root_.string(); }
  // Opening the ofstream truncates the file, so each write replaces the earlier text instead of
  // adding to it.
  void write_user_dirs(const std::string& config_home, const std::string& text) {
    std::filesystem::create_directories(config_home);
    std::ofstream(config_home + "/user-dirs.dirs") << text;
  }

 private:
  test_support::TempDir dir_{"desk-path-test"};
  // Initialised from dir_, which is declared first and so already exists when this member is
  // constructed.
  const std::filesystem::path root_ = dir_.path();
  test_support::ScopedEnv env_;
};

}  // namespace

// An empty path becomes ".", a trailing slash survives, and ".." above the root is dropped. A
// leading ".." in a relative path is kept, so "../a/.." gives "..".
TEST(PathArithmetic, Normalize) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"/a/./b/", "/a/b/"},
      {"a/b/../c", "a/c"},
      {"/../a", "/a"},
      {"../a/..", ".."},
      {"a/..", "."},
      {"./", "./"},
      {"/home//u///Desktop", "/home/u/Desktop"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(path_normalize(c.in), c.out) << '"' << c.in << '"';
}

// Each result equals the normalized join; for example, "a" and "../b" give "a/../b", which becomes
// "b". Empty pieces add no separator, and no pieces at all give ".".
TEST(PathArithmetic, JoinUsesOneSeparatorAndSkipsEmptyPieces) {
  struct Case {
    std::vector<std::string> pieces;
    const char* out;
  } cases[] = {
      {{"/home/u/Desktop", "Backups"}, "/home/u/Desktop/Backups"},
      {{"/home/u/Desktop/", "/Backups"}, "/home/u/Desktop/Backups"},
      {{"a", "", "b"}, "a/b"},
      {{"a", "../b"}, "b"},
      {{}, "."},
      {{"", ""}, "."},
      {{"/"}, "/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(path_join(c.pieces), c.out);
}

// Resolution starts from the last absolute piece, or from the working directory when there is
// none. Unlike normalize, the trailing slash is dropped: "d/" ends as "/c/d".
TEST(PathArithmetic, ResolveStopsAtTheLastAbsolutePiece) {
  EXPECT_EQ(path_resolve({"/a", "b", "/c", "d/"}), "/c/d");
  EXPECT_EQ(path_resolve({"/a/b", "../x"}), "/a/x");
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(path_resolve({"rel"}), path_normalize(cwd + "/rel"));
  EXPECT_EQ(path_resolve({}), path_normalize(cwd));
}

// A trailing slash is ignored, so "/home/u/" has basename "u". The extension runs from the
// basename's last dot, but a name whose only dot is its first character, or the name "..", has
// none.
TEST(PathArithmetic, PiecesOfAPath) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
    const char* ext;
  } cases[] = {
      {"/home/u/report.tar.gz", "report.tar.gz", "/home/u", ".gz"},
      {"/home/u/", "u", "/home", ""},
      {"file", "file", ".", ""},
      {"/file.txt", "file.txt", "/", ".txt"},
      {"/", "", "/", ""},
      {"", "", ".", ""},
      {".profile", ".profile", ".", ""},
      {"a/b.", "b.", "a", "."},
      {"a/..", "..", "a", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_basename(c.path), c.base) << c.path;
    EXPECT_EQ(path_dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(path_extname(c.path), c.ext) << c.path;
  }
  EXPECT_EQ(path_basename("/x/app.log", ".log"), "app");
  // The suffix is removed only when something would remain, so ".log" stays whole.
  EXPECT_EQ(path_basename("/x/.log", ".log"), ".log");
  EXPECT_TRUE(path_is_absolute("/x"));
  EXPECT_FALSE(path_is_absolute("x/y"));
  EXPECT_FALSE(path_is_absolute(""));
}

// With nothing configured, "document" and "download" fall back to the home folder itself, while
// "desktop" falls back to home plus "/Desktop".
TEST_F(PathEnv, FoldersFallBackWhenNothingIsConfigured) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"home", home()},
      {"desktop", home() + "/Desktop"},
      {"document", home()},
      {"download", home()},
      {"data", home() + "/.local/share"},
      {"config", home() + "/.config"},
      {"cache", home() + "/.cache"},
      {"temp", "/tmp"},
  };
  for (const Case& c : cases) {
    auto got = resolve_user_directory(c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.path) << c.name;
  }
  // Directory names are matched exactly, so "Desktop" is unknown and the call returns an error.
  auto unknown = resolve_user_directory("Desktop");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("unknown directory `Desktop`"), std::string::npos);
}

// A relative XDG_CACHE_HOME is ignored in favour of the fallback. The trailing slash of TMPDIR is
// removed.
TEST_F(PathEnv, BaseDirectoryVariablesCountOnlyWhenAbsolute) {
  setenv("XDG_DATA_HOME", (root() + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", "relative/cache", 1);
  setenv("TMPDIR", (root() + "/tmp/").c_str(), 1);
  EXPECT_EQ(*resolve_user_directory("data"), root() + "/data");
  EXPECT_EQ(*resolve_user_directory("cache"), home() + "/.cache");
  EXPECT_EQ(*resolve_user_directory("temp"), root() + "/tmp");
}

TEST_F(PathEnv, UserDirsFileNamesTheDesktop) {
  const std::string config = root() + "/config";
  // The user-dirs file is read from this folder for every case below.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  struct Case {
    std::string file;
    std::string desktop;
  } cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home() + "/Schreibtisch"},
      {"# comment\n  XDG_DESKTOP_DIR = \"/srv/desk top\"\n", "/srv/desk top"},
      {"XDG_DESKTOP_DIR=\"$HOME/With \\\"quote\\\"\"\n", home() + "/With \"quote\""},
      // The last line naming it wins, as when a shell sources the file.
      {"XDG_DESKTOP_DIR=\"$HOME/First\"\nXDG_DESKTOP_DIR=\"$HOME/Second\"\n", home() + "/Second"},
      // "$HOME/" alone means the home folder itself.
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", home()},
      // Neither "$HOME/..." nor absolute, or not closed: ignored, so the fallback applies.
      {"XDG_DESKTOP_DIR=\"Desktop\"\n", home() + "/Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOMEX/Desktop\"\n", home() + "/Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/open\n", home() + "/Desktop"},
      {"XDG_DESKTOP_DIRX=\"/elsewhere\"\n", home() + "/Desktop"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", home() + "/Desktop"},
  };
  // The file is rewritten before each lookup, so a case never sees an earlier case's lines.
  for (const Case& c : cases) {
    write_user_dirs(config, c.file);
    auto got = resolve_user_directory("desktop");
    ASSERT_TRUE(got) << c.file;
    EXPECT_EQ(*got, c.desktop) << c.file;
  }
  write_user_dirs(config, "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DOWNLOAD_DIR=\"/dl\"\n");
  EXPECT_EQ(*resolve_user_directory("document"), home() + "/Docs");
  EXPECT_EQ(*resolve_user_directory("download"), "/dl");
}

// With XDG_CONFIG_HOME unset, the file is looked for in HOME's ".config" folder.
TEST_F(PathEnv, UserDirsFileDefaultsToTheHomeConfigFolder) {
  write_user_dirs(home() + "/.config", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  EXPECT_EQ(*resolve_user_directory("desktop"), home() + "/Bureau");
}

// Each path command is granted to the "main" window and then called through the mock backend as
// the page would call it. Each answer carries an ok flag and JSON text that holds either the value
// or the rejection message.
TEST_F(PathEnv, PageCommandsAnswerValuesAndRejectBadArguments) {
  AppDefinition def;
  WindowConfig main;
  main.label = "main";
  def.config.windows = {main};
  for (const char* cmd :
       {"resolve_directory", "join", "resolve", "basename", "dirname", "extname", "is_absolute", "normalize"})
    def.grant.allowed[std::string("plugin:path|") + cmd] = {GrantEntry{true, "", {"main"}, {}, std::nullopt}};
  auto backend = std::make_shared<MockBackend>();
  Builder builder;
  builder.args({"prog"});
  auto app = builder.build(std::move(def), backend);
  ASSERT_TRUE(app.ok()) << app.error().message;

  struct Case {
    const char* command;
    nlohmann::json args;
    bool ok;
    nlohmann::json value;  // the resolved value, or the rejection text
  } cases[] = {
      {"resolve_directory", {{"directory", "desktop"}}, true, home() + "/Desktop"},
      {"join",
       {{"paths", {home() + "/Desktop", "Kestro Backups"}}},
       true,
       home() + "/Desktop/Kestro Backups"},
      {"resolve", {{"paths", {"/a", "b"}}}, true, "/a/b"},
      {"basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, true, "b"},
      {"dirname", {{"path", "/a/b.txt"}}, true, "/a"},
      {"extname", {{"path", "/a/b.txt"}}, true, ".txt"},
      {"is_absolute", {{"path", "a"}}, true, false},
      {"normalize", {{"path", "/a//b/../c"}}, true, "/a/c"},
      {"resolve_directory",
       {{"directory", "pictures"}},
       false,
       "unknown directory `pictures`: expected one of desktop, home, document, download, data, config, "
       "cache, temp"},
      {"resolve_directory", nlohmann::json::object(), false,
       "invalid args `directory` for command `plugin:path|resolve_directory`: missing required key "
       "directory"},
      {"join",
       {{"paths", "a/b"}},
       false,
       "invalid args `paths` for command `plugin:path|join`: expected a list of strings"},
      {"join",
       {{"paths", {"a", 1}}},
       false,
       "invalid args `paths` for command `plugin:path|join`: expected a list of strings"},
      {"basename",
       {{"path", 3}},
       false,
       "invalid args `path` for command `plugin:path|basename`: expected a string"},
  };
  for (const Case& c : cases) {
    auto r = backend->invoke("main", std::string("plugin:path|") + c.command, c.args);
    ASSERT_TRUE(r) << c.command;
    EXPECT_EQ(r->ok, c.ok) << c.command << " " << c.args.dump() << " -> " << r->json;
    // Rejections are also JSON strings, so values and error texts are compared the same way.
    EXPECT_EQ(nlohmann::json::parse(r->json), c.value) << c.command << " " << c.args.dump();
  }
}
