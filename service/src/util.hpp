// Small helpers of the backup service: time, ids, private files written atomically.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "secure_random.hpp"

namespace kestro::service {

namespace fs = std::filesystem;

// "2026-12-16T08:15:00.123Z"
std::string iso_utc(TimePoint t);
// Parses what iso_utc() writes (milliseconds and "Z" optional).
std::optional<TimePoint> parse_iso_utc(std::string_view text);
// "20261216_081500" in local time, for file names.
std::string file_stamp(TimePoint t);

// A random id of `length` characters from 0-9 and a-z, each equally likely.
std::string random_id(std::size_t length);

// Compares a text with a secret in time that depends only on the secret's length.
using secure_random::constant_time_equal;

// Creates `dir` and its missing parents, each new one with mode 0700.
void make_private_dirs(const fs::path& dir);

// Replaces `path` with `content` so that a reader sees the old or the new file,
// never a part: a private temporary file in the same folder, synced, then renamed. The
// temporary name is `path` + kTempMarker + random letters, never reused.
inline constexpr const char* kTempMarker = ".tmp-";
void write_file_atomic(const fs::path& path, std::string_view content, unsigned mode = 0600);

std::optional<std::string> read_file(const fs::path& path);

// $XDG_DATA_HOME/kestro-api, or ~/.local/share/kestro-api.
fs::path data_folder();

std::string base64_encode(std::string_view bytes);

class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kestro::service
