// Start-at-login: the autostart entry as a desktop reads it back. Every test has its own HOME and
// XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "desk/app.hpp"
#include "desk/autostart.hpp"
#include "desk/mock.hpp"
#include "test_support/sandbox.hpp"

using namespace desk;
namespace fs = std::filesystem;

namespace {

// kName is both the name given to AutoLaunch and the stem of the entry file, "<kName>.desktop".
constexpr const char* kName = "Kestro-Database-Backup";

// Reads a desktop entry the way the Desktop Entry rules say: the key file's string escapes first,
// then the Exec quoting, then the field codes. Anything the rules do not allow is a failure.
struct DesktopEntry {
  // Group names in file order; a header line has its first and last characters stripped.
  std::vector<std::string> groups;
  std::map<std::string, std::string> keys;  // of [Desktop Entry], values as written

  // Returns nullopt for an unreadable file, a key line before any group header, a line without
  // '=', or a key repeated inside [Desktop Entry]; for other groups only the group name is kept.
  static std::optional<DesktopEntry> read(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    DesktopEntry entry;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line.front() == '[') {
        entry.groups.push_back(line.substr(1, line.size() - 2));
        continue;
      }
      auto eq = line.find('=');
      if (eq == std::string::npos || entry.groups.empty()) return std::nullopt;
      if (entry.groups.back() == "Desktop Entry" &&
          !entry.keys.emplace(line.substr(0, eq), line.substr(eq + 1)).second)
        return std::nullopt;  // a key twice
    }
    return entry;
  }
};

// Undoes the key file's string escapes \s, \n, \t, \r and \\; any other escape makes the value
// invalid. For example, "a\sb" becomes "a b".
std::optional<std::string> unescape_string(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    // A backslash as the last character has nothing left to escape.
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        return std::nullopt;  // readers refuse unknown escapes
    }
  }
  return out;
}

std::optional<std::vector<std::string>> parse_exec(const std::string& file_value) {
  auto value = unescape_string(file_value);
  if (!value) return std::nullopt;
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::vector<std::string> quoted_args;
  const std::string& v = *value;
  std::size_t i = 0;
  while (i < v.size()) {
    // Only spaces separate arguments and runs of them are skipped, so an empty argument can appear
    // only as "".
    if (v[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (v[i] == '"') {
      ++i;
      for (;;) {
        if (i == v.size()) return std::nullopt;  // unterminated
        char c = v[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i == v.size()) return std::nullopt;
          char next = v[i++];
          if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
          arg += next;
        } else if (c == '"' || c == '`' || c == '$') {
          return std::nullopt;  // must have been escaped
        } else {
          arg += c;
        }
      }
      // A closing quote must be followed by a space or the end, so "a"b is refused rather than
      // joined.
      if (i < v.size() && v[i] != ' ') return std::nullopt;
    } else {
      while (i < v.size() && v[i] != ' ') {
        if (reserved.find(v[i]) != std::string::npos) return std::nullopt;  // must have been quoted
        arg += v[i++];
      }
    }
    // Field codes: this program writes none, so "%" may only appear as "%%".
    std::string expanded;
    // Field codes come after quoting: "%%" becomes "%" and any other '%' is refused. For example,
    // "100%%" gives "100%" and "%u" fails.
    for (std::size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] != '%') {
        expanded += arg[k];
        continue;
      }
      if (k + 1 == arg.size() || arg[k + 1] != '%') return std::nullopt;
      expanded += '%';
      ++k;
    }
    quoted_args.push_back(expanded);
  }
  return quoted_args;
}

// Reads the file as bytes, so the comparisons below catch any change at all.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Points HOME at root/home and XDG_CONFIG_HOME at root/config inside a fresh temporary folder, so
// every entry written lands there.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only home is created; the config folder is left for enable() to create, which lets the
    // failure test see that nothing was written.
    fs::create_directories(root / "home");
    env.set("HOME", root / "home");
    env.set("XDG_CONFIG_HOME", root / "config");
  }

  fs::path entry_file() const { return root / "config" / "autostart" / (std::string(kName) + ".desktop"); }

  // dir must stay declared before root, since root is initialized from it and members initialize
  // in declaration order.
  test_support::TempDir dir{"desk-autostart"};
  const fs::path root = dir.path();
  test_support::ScopedEnv env;
};

}  // namespace

TEST_F(Autostart, EnableWritesAValidEnabledEntryAndRepeatingChangesNothing) {
  AutoLaunch launch(kName, "/opt/kestro/Kestro-Database-Backup", {"--minimized"});
  EXPECT_EQ(launch.entry_path(), entry_file());
  // With no entry present, is_enabled reports false rather than an error.
  EXPECT_FALSE(launch.is_enabled().value());
  ASSERT_TRUE(launch.enable().ok());

  auto entry = DesktopEntry::read(entry_file());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->groups, (std::vector<std::string>{"Desktop Entry"}));
  // The keys must match exactly, with no extra ones; here the executable is written quoted while
  // the plain argument is not.
  const std::map<std::string, std::string> expected = {
      {"Type", "Application"},
      {"Name", kName},
      {"Exec", "\"/opt/kestro/Kestro-Database-Backup\" --minimized"},
      {"X-GNOME-Autostart-enabled", "true"},
      {"Hidden", "false"},
      {"NoDisplay", "false"},
      {"Terminal", "false"},
  };
  EXPECT_EQ(entry->keys, expected);
  EXPECT_EQ(parse_exec(entry->keys["Exec"]),
            (std::vector<std::string>{"/opt/kestro/Kestro-Database-Backup", "--minimized"}));
  EXPECT_TRUE(launch.is_enabled().value());

  const std::string first = slurp(entry_file());
  // Records the inode so that a second enable which put a new copy in place would show a different
  // one.
  struct stat before {};
  ASSERT_EQ(::stat(entry_file().c_str(), &before), 0);
  ASSERT_TRUE(launch.enable().ok());
  EXPECT_EQ(slurp(entry_file()), first);
  // An entry that already says the same is left alone, not replaced by a new copy.
  struct stat after {};
  ASSERT_EQ(::stat(entry_file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Written whole into place: no temporary file is left beside the entry.
  std::vector<std::string> names;
  // Lists the folder to show that only the entry itself is there.
  for (const auto& f : fs::directory_iterator(entry_file().parent_path()))
    names.push_back(f.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{std::string(kName) + ".desktop"}));
  struct stat st {};
  ASSERT_EQ(::stat(entry_file().c_str(), &st), 0);
  // The entry is readable by all and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// An absolute XDG_CONFIG_HOME is used as given; unset, empty or relative falls back to
// HOME/.config.
TEST_F(Autostart, EntryFolderFollowsTheXdgRules) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;  // nothing: unset
    fs::path base;                   // relative to the test's root
  };
  const std::vector<Case> cases = {
      {"an absolute XDG_CONFIG_HOME", (root / "elsewhere").string(), "elsewhere"},
      {"unset", std::nullopt, "home/.config"},
      {"empty", std::string(), "home/.config"},
      {"relative, so ignored", std::string("relative/config"), "home/.config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes the process environment for this case; every case sets or unsets the variable again
    // before building its AutoLaunch.
    if (c.xdg)
      ::setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    AutoLaunch launch(kName, "/usr/bin/kestro", {"--minimized"});
    const fs::path expected = root / c.base / "autostart" / (std::string(kName) + ".desktop");
    EXPECT_EQ(launch.entry_path(), expected);
    // Enabling and then disabling in each case leaves no entry behind for the next one.
    ASSERT_TRUE(launch.enable().ok());
    EXPECT_TRUE(fs::exists(expected));
    ASSERT_TRUE(launch.disable().ok());
    EXPECT_FALSE(fs::exists(expected));
  }
}

TEST(QuoteExecArgument, QuotesOnlyWhereNeededAndEscapesForTheKeyFile) {
  struct Case {
    std::string argument;
    std::string written;  // as it appears in the file
  };
  const std::vector<Case> cases = {
      {"--minimized", "--minimized"},
      {"/usr/bin/kestro", "/usr/bin/kestro"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"$HOME", R"("\\$HOME")"},
      {"back\\slash", R"("back\\\\slash")"},
      {"say \"hi\"", R"("say \\"hi\\"")"},
      {"`cmd`", R"("\\`cmd\\`")"},
      {"it's", "\"it's\""},
      {"100%", "100%%"},
      {"50% off", "\"50%% off\""},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {"~/x", "\"~/x\""},
      {"a=b,c", "a=b,c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote_exec_argument(c.argument), c.written) << c.argument;
}

// Round trip: each executable and argument list written by enable and read back through
// DesktopEntry and parse_exec must come back as the exact original strings.
TEST_F(Autostart, AwkwardPathsAndArgumentsComeBackAsTheyWere) {
  struct Case {
    std::string exe;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"/opt/Kestro Database Backup/bin/app", {"--minimized"}},
      {"/tmp/it's \"quoted\"/app", {"--minimized"}},
      {"/tmp/$HOME/`id`/app", {"$PATH", "`id`"}},
      {"/tmp/back\\slash\\\\double\\/app", {"\\", "\\\\$"}},
      {"/tmp/100%/app%f", {"%u", "%%"}},
      {"/tmp/tab\there/new\nline/app", {"a\tb", "c\nd"}},
      {"/tmp/~user/a;b&c|d<e>f*g?h#i(j)/app", {"", "a b", "#"}},
      {"/tmp/\xc3\xbc"
       "n\xc3\xaf"
       "c\xc3\xb6"
       "de/app",
       {"--minimized"}},
  };
  // All cases use kName, so each one overwrites the same entry file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    AutoLaunch launch(kName, c.exe, c.args);
    ASSERT_TRUE(launch.enable().ok());
    auto entry = DesktopEntry::read(entry_file());
    ASSERT_TRUE(entry.has_value());
    std::vector<std::string> expected{c.exe};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(parse_exec(entry->keys["Exec"]), expected) << "Exec=" << entry->keys["Exec"];
  }
}

TEST_F(Autostart, DisableRemovesTheEntryAndASwitchedOffEntryIsNotEnabled) {
  AutoLaunch launch(kName, "/usr/bin/kestro", {"--minimized"});
  // Disabling with no entry present counts as success.
  EXPECT_TRUE(launch.disable().ok());  // nothing there yet: still fine
  ASSERT_TRUE(launch.enable().ok());
  const std::string written = slurp(entry_file());

  // The desktop's start-up settings turn an entry off by editing it, not by removing it.
  struct Case {
    const char* from;
    const char* to;
  };
  const std::vector<Case> switched_off = {
      {"Hidden=false", "Hidden=true"},
      {"X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"},
  };
  for (const auto& c : switched_off) {
    SCOPED_TRACE(c.to);
    std::string edited = written;
    // Each edit starts from the file enable wrote and changes one flag.
    edited.replace(edited.find(c.from), std::string(c.from).size(), c.to);
    std::ofstream(entry_file(), std::ios::trunc) << edited;
    EXPECT_FALSE(launch.is_enabled().value());
    // An entry that differs from what enable would write is rewritten, unlike the identical entry
    // in the first test.
    ASSERT_TRUE(launch.enable().ok());  // enabling again switches it back on
    EXPECT_TRUE(launch.is_enabled().value());
  }

  ASSERT_TRUE(launch.disable().ok());
  EXPECT_FALSE(fs::exists(entry_file()));
  EXPECT_FALSE(launch.is_enabled().value());
}

// Every case here must fail with a message and leave nothing on disk.
TEST_F(Autostart, WhatCannotBeWrittenIsAnErrorAndWritesNothing) {
  struct Case {
    const char* name;
    std::string app_name;
    fs::path exe;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"unknown executable", kName, fs::path(), {"--minimized"}},
      {"relative executable", kName, "bin/kestro", {"--minimized"}},
      {"a name that is a path", "../../escape", "/usr/bin/kestro", {}},
      {"an empty name", "", "/usr/bin/kestro", {}},
      {"a control character", kName, "/usr/bin/kestro", {"bell\x07"}},
      {"invalid UTF-8", kName, "/tmp/\xff/kestro", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = AutoLaunch(c.app_name, c.exe, c.args).enable();
    ASSERT_FALSE(st.ok());
    EXPECT_FALSE(st.error().message.empty());
  }
  // Nothing was written: the autostart folder is absent or empty, and "../../escape" did not reach
  // root/escape.desktop, which is where config/autostart/../../escape.desktop would resolve.
  EXPECT_FALSE(fs::exists(root / "config" / "autostart") && !fs::is_empty(root / "config" / "autostart"));
  EXPECT_FALSE(fs::exists(root / "escape.desktop"));

  // The configuration folder is a file: the system's error comes back.
  std::ofstream(root / "not-a-dir") << "x";
  ::setenv("XDG_CONFIG_HOME", (root / "not-a-dir").c_str(), 1);
  // With XDG_CONFIG_HOME naming a regular file, the folders cannot be created, and the message
  // names that path.
  auto st = AutoLaunch(kName, "/usr/bin/kestro", {"--minimized"}).enable();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("not-a-dir"), std::string::npos) << st.error().message;
}

// Building the app registers an AutoLaunch in app state, named after the package and pointing at
// the running executable with the plugin's arguments.
TEST_F(Autostart, PluginRegistersTheProgramUnderTheProductNameAndServesItsCommands) {
  AppDefinition def;
  WindowConfig main;
  main.label = "main";
  def.config.windows = {main};
  def.package.name = kName;
  GrantEntry entry;
  entry.windows = {"main"};
  // The three commands are granted to window main; ungranted plugin commands would be refused by
  // the ACL.
  for (const char* cmd : {"enable", "disable", "is_enabled"})
    def.grant.allowed[std::string("plugin:autostart|") + cmd] = {entry};

  auto backend = std::make_shared<MockBackend>();
  Builder builder;
  builder.args({"prog"}).plugin(std::make_unique<AutostartPlugin>(std::vector<std::string>{"--minimized"}));
  auto app = builder.build(std::move(def), backend);
  ASSERT_TRUE(app.ok()) << app.error().message;
  // try_get gives null when no AutoLaunch was registered.
  auto* launch = app->state().try_get<AutoLaunch>();
  ASSERT_NE(launch, nullptr);
  EXPECT_EQ(launch->entry_path(), entry_file());

  // Returns the answer's JSON, or a marker text so that a missing answer also fails the
  // comparisons.
  auto call = [&](const char* cmd) {
    auto r = backend->invoke("main", std::string("plugin:autostart|") + cmd);
    EXPECT_TRUE(r.has_value());
    return r ? r->json : std::string("(no answer)");
  };
  // enable and disable resolve to null, and is_enabled resolves to a JSON boolean.
  EXPECT_EQ(call("is_enabled"), "false");
  EXPECT_EQ(call("enable"), "null");
  EXPECT_EQ(call("is_enabled"), "true");
  auto written = DesktopEntry::read(entry_file());
  ASSERT_TRUE(written.has_value());
  auto exe = current_executable();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(parse_exec(written->keys["Exec"]), (std::vector<std::string>{exe->string(), "--minimized"}));
  EXPECT_EQ(call("disable"), "null");
  EXPECT_EQ(call("is_enabled"), "false");
}
