// The engines' dump tools: found on PATH and run with their output into a file.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "engines/source.hpp"

namespace kestro::service {

// The full path of `name` on PATH, or of the first existing name in `fallbacks`; "" when none.
std::string find_tool(const std::string& name, const std::vector<std::string>& fallbacks = {});

// Runs a dump tool with `argv` (no secret on it: passwords go through `env` or a private
// file) and its standard output into `out_fd` (or /dev/null when -1). Throws Stopped when the
// stop flag is set meanwhile (the tool is ended), SourceError with the tool's last error
// lines when it fails.
void run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
              const std::atomic<bool>& stop);

// A file readable by its owner alone, removed when it goes out of scope.
class PrivateFile {
 public:
  PrivateFile(const fs::path& path, const std::string& content);
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace kestro::service
