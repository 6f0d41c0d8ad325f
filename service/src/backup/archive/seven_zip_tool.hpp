// 7-Zip archives made by the `7z` program where it is installed: its LZMA2 encoder works on
// every core, where the archive library's encoder uses one, and it writes real encrypted 7z
// archives (AES-256, names encrypted too).
//
// The password never appears on the program's command line, where every local user could read
// it: the program is started in a session of its own, without a terminal, and reads it from a
// pipe on its standard input.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/archive/archive_writer.hpp"

namespace kestro::service {

// The full path of the `7z` program on PATH (else `7za`, else `7zz`), or none.
std::optional<fs::path> find_seven_zip_tool();

// Whether `password` can be handed to the program: it reads one line, so no line break.
bool seven_zip_tool_takes_password(const std::string& password);

// Writes the new 7z archive `target` holding `entries` with `tool`; encrypted with its names
// when `password` is not empty. Every entry's name must be its source file's own name, and the
// sources must share one folder. Raises ArchiveError on failure (with the program's own words)
// and Stopped once `stop` is set, after ending the program.
void write_7z_with_tool(const fs::path& tool, const fs::path& target,
                        const std::vector<ArchiveEntry>& entries, const std::string& password,
                        const std::atomic<bool>& stop, const std::function<void(double)>& progress);

// Whether `entries` have the shape write_7z_with_tool needs.
bool entries_fit_seven_zip_tool(const std::vector<ArchiveEntry>& entries);

}  // namespace kestro::service
