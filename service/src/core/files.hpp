// Files of the service: private folders, files replaced atomically, the data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::service {

namespace fs = std::filesystem;

// Creates `dir` and its missing parents, each new one with mode 0700.
void make_private_dirs(const fs::path& dir);

// Replaces `path` with `content` so that a reader sees the old or the new file,
// never a part: a private temporary file in the same folder, synced, then renamed. The
// temporary name is `path` + kTempMarker + random letters, never reused.
inline constexpr const char* kTempMarker = ".tmp-";
void write_file_atomic(const fs::path& path, std::string_view content, unsigned mode = 0600);

// The whole file; none when it does not exist. Any other failure (no descriptor left, no
// permission, an I/O error, even in the middle of the file) throws ServiceError: a caller that
// took a failed read for a missing file would write the file back without what it held.
std::optional<std::string> read_file(const fs::path& path);

// $XDG_DATA_HOME/kestro-api, or ~/.local/share/kestro-api.
fs::path data_folder();

}  // namespace kestro::service
