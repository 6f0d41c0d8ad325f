/*
 * Finds the user's standard folders on a freedesktop-style system and offers string helpers for
 * slash-separated paths. home_directory takes an absolute HOME, else the password database entry;
 * resolve_user_directory looks a name up in a fixed table and tries a base-directory variable,
 * then an entry of the user-dirs file, then a fixed suffix under the home folder. path_normalize
 * does the real work for path_join, path_resolve and the user-dirs values. The path helpers read
 * no files, and only path_resolve asks the system for the working directory.
 */
#include "desk/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace desk {

namespace {

// Unset, empty and relative values all give nullopt, since an empty value fails the
// first-character check.
std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // The base-directory rules say a relative value is invalid and must be ignored.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::string trim_trailing_separators(std::string path) {
  // Stops at one character so "/" stays the root; "/home/u//" becomes "/home/u".
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// One value of the user-dirs file: "$HOME/Desktop" or "/abs/path", in double quotes, with
// backslash escapes. Anything else is ignored, as the user-dirs rules ask.
std::optional<std::string> parse_user_dir_value(std::string_view rest, const std::string& home) {
  // `rest` is the line after the key, e.g. ` = "$HOME/Music"` gives home + "/Music".
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
    ++i;
  if (i >= rest.size() || rest[i] != '=') return std::nullopt;
  ++i;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
    ++i;
  if (i >= rest.size() || rest[i] != '"') return std::nullopt;
  ++i;
  std::string value;
  bool closed = false;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    // A backslash takes the next character literally, so \" does not close the value.
    if (c == '\\' && i + 1 < rest.size()) {
      value.push_back(rest[++i]);
    } else if (c == '"') {
      closed = true;
      break;
    } else {
      value.push_back(c);
    }
  }
  // A value without its closing quote is dropped, not cut short.
  if (!closed) return std::nullopt;
  constexpr std::string_view kHome = "$HOME";
  // Only "$HOME" alone or followed by '/' expands; "$HOMEX/a" falls through, is not absolute and
  // is rejected.
  if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/'))
    return path_normalize(home + value.substr(kHome.size()));
  if (value.starts_with('/')) return path_normalize(value);
  return std::nullopt;
}

// XDG_<NAME>_DIR from the user-dirs file; the last line naming it wins, as when the file is
// sourced by a shell.
std::optional<std::string> user_dir(std::string_view name, const std::string& home) {
  std::string config = absolute_env("XDG_CONFIG_HOME").value_or(home + "/.config");
  std::ifstream in(config + "/user-dirs.dirs");
  if (!in) return std::nullopt;
  const std::string key = "XDG_" + std::string(name) + "_DIR";
  std::optional<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view view(line);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t'))
      view.remove_prefix(1);
    // A longer name such as XDG_DESKTOP_DIRX passes this test but is rejected by the parser, which
    // wants '=' right after the key.
    if (!view.starts_with(key)) continue;
    // A later valid line replaces an earlier one; invalid lines leave the earlier value in place.
    if (auto value = parse_user_dir_value(view.substr(key.size()), home)) found = std::move(value);
  }
  return found;
}

}  // namespace

Expected<std::string> home_directory() {
  if (auto home = absolute_env("HOME")) return trim_trailing_separators(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, so 16384 bytes is used instead.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* result = nullptr;
  // A lookup failure, a missing entry and a relative home folder all give the error below.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/')
    return trim_trailing_separators(result->pw_dir);
  return make_error("the home folder of the current user is unknown");
}

Expected<std::string> resolve_user_directory(std::string_view name) {
  // Handled before the table because it never needs the home folder.
  if (name == "temp") return trim_trailing_separators(absolute_env("TMPDIR").value_or("/tmp"));
  struct Known {
    std::string_view name;
    const char* user_dir;     // the user-dirs entry, or nullptr
    const char* base_env;     // the base-directory variable, or nullptr
    std::string_view suffix;  // under the home folder when neither gives a folder
  };
  static constexpr Known known[] = {
      {"home", nullptr, nullptr, ""},
      {"desktop", "DESKTOP", nullptr, "/Desktop"},
      {"document", "DOCUMENTS", nullptr, ""},
      {"download", "DOWNLOAD", nullptr, ""},
      {"data", nullptr, "XDG_DATA_HOME", "/.local/share"},
      {"config", nullptr, "XDG_CONFIG_HOME", "/.config"},
      {"cache", nullptr, "XDG_CACHE_HOME", "/.cache"},
  };
  // Order per entry: the absolute base variable, then the home folder (its error is returned),
  // then the user-dirs entry, then home plus suffix. "document" and "download" have an empty
  // suffix, so without a user-dirs entry they give the home folder itself.
  for (const Known& k : known) {
    if (k.name != name) continue;
    if (k.base_env)
      if (auto value = absolute_env(k.base_env)) return trim_trailing_separators(*value);
    auto home = home_directory();
    if (!home) return home.error();
    if (k.user_dir)
      if (auto value = user_dir(k.user_dir, *home)) return trim_trailing_separators(*value);
    return *home + std::string(k.suffix);
  }
  return make_error("unknown directory `" + std::string(name) +
                    "`: expected one of desktop, home, document, download, data, config, cache, temp");
}

// Drops empty and "." pieces and folds ".." into the piece before it. "a/./b/../../.." gives "..",
// and "/../x" gives "/x" because ".." cannot climb above the root. A trailing slash is kept:
// "a/b/" stays "a/b/".
std::string path_normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // With `<=`, the piece after the last slash is read too; "a/" ends with an empty piece, which is
  // skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!pieces.empty() && pieces.back() != "..")
        pieces.pop_back();
      else if (!absolute)
        pieces.push_back(piece);
      continue;
    }
    pieces.push_back(piece);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(pieces[i]);
  }
  // A relative path that cancels out, such as "a/..", gives ".".
  if (out.empty()) out = ".";
  if (trailing && out != "/") out.push_back('/');
  return out;
}

// Empty pieces add no separator, and a later absolute piece does not restart the path: {"a", "/b"}
// gives "a//b", then "a/b".
std::string path_join(const std::vector<std::string>& pieces) {
  std::string joined;
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += piece;
  }
  return path_normalize(joined);
}

// Scans from the right and stops at the first absolute piece: {"/x", "y", "/z", "w"} gives "/z/w".
// Only a result with no absolute piece is prefixed with the working directory.
std::string path_resolve(const std::vector<std::string>& pieces) {
  std::string resolved;
  bool absolute = false;
  for (auto it = pieces.rbegin(); it != pieces.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    absolute = it->front() == '/';
  }
  if (!absolute) {
    std::string cwd(4096, '\0');
    // The buffer doubles from 4096 bytes until getcwd fits or 1 MiB is reached.
    while (getcwd(cwd.data(), cwd.size()) == nullptr && cwd.size() < (1u << 20))
      cwd.resize(cwd.size() * 2);
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    if (cwd.empty()) cwd = "/";
    resolved = resolved.empty() ? cwd : cwd + "/" + resolved;
  }
  // The result never ends in a slash, except the root "/".
  return trim_trailing_separators(path_normalize(resolved));
}

std::string path_basename(std::string_view path, std::string_view ext) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path == "/") return "";
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The suffix is removed only when something is left: "/a/b.txt/" with ".txt" gives "b", but
  // ".txt" stays ".txt".
  if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.remove_suffix(ext.size());
  return std::string(base);
}

// "/a" gives "/", "a" gives ".", and "a//b" gives "a" because the slashes before the last piece
// are trimmed too.
std::string path_dirname(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/')
    dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

std::string path_extname(std::string_view path) {
  std::string base = path_basename(path);
  // Needed because "..", with its dot at index 1, would otherwise give ".".
  if (base == "..") return "";
  auto dot = base.rfind('.');
  // A leading dot does not start an extension: ".bashrc" gives "", "a.b.c" gives ".c" and "a."
  // gives ".".
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

bool path_is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace desk
