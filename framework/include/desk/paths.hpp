#pragma once
// The user's folders and plain path arithmetic behind the page's path commands. Paths are
// POSIX: "/" is the one separator. Nothing here touches the file system except the user-dirs
// file that resolve_user_directory() reads.
#include <string>
#include <string_view>
#include <vector>

#include "desk/expected.hpp"

namespace desk {

// The current user's home folder: $HOME when it is an absolute path, else the password
// database's entry; an error when neither names one.
Expected<std::string> home_directory();

// One of the user's folders, by its page name: "desktop", "home", "document", "download" (the
// XDG user dirs of $XDG_CONFIG_HOME/user-dirs.dirs; the desktop falls back to ~/Desktop and the
// others to the home folder), "data", "config", "cache" ($XDG_DATA_HOME, $XDG_CONFIG_HOME,
// $XDG_CACHE_HOME when absolute, else under the home folder), "temp" ($TMPDIR, else /tmp).
// Read from the environment at each call. An error names an unknown folder name.
Expected<std::string> resolve_user_directory(std::string_view name);

// Lexical normalisation: duplicate separators and "." pieces go, ".." removes the piece before
// it (never above the root); a trailing separator is kept; "" becomes ".".
std::string path_normalize(std::string_view path);
// The non-empty pieces joined with "/", then normalised; "." when nothing is left.
std::string path_join(const std::vector<std::string>& pieces);
// The pieces taken from the right until one is absolute, completed with the working folder
// when none is, normalised, without a trailing separator.
std::string path_resolve(const std::vector<std::string>& pieces);
// The last piece, trailing separators ignored; `ext` is cut from its end when it ends with it
// and is not all of it.
std::string path_basename(std::string_view path, std::string_view ext = {});
// Everything before the last piece: "." when there is none, "/" at the root.
std::string path_dirname(std::string_view path);
// The last piece's extension from its last ".", or "" (also for names like ".profile").
std::string path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);

}  // namespace desk
