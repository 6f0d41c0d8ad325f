// The application log and one log per run, kept in the data folder.
//
// Every line is "<ISO time> [LEVEL] text". Texts registered as secrets (the token, the
// passwords of running backups) are replaced by "***" before a line is written, so
// that no mistake elsewhere can put them into a file; control characters and line breaks
// are escaped, so that nothing a request names can plant a line of its own.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kestro::service {

class Logs {
 public:
  explicit Logs(std::filesystem::path folder);

  void info(const std::string& text) { app("INFO", text); }
  void warn(const std::string& text) { app("WARN", text); }
  void error(const std::string& text) { app("ERROR", text); }
  void app(const std::string& level, const std::string& text);

  // Writes to the run's log and, with the run's id, to the application log.
  void run(const std::string& run_id, const std::string& level, const std::string& text);

  // Drops the log of a run that left the history.
  void remove_run(const std::string& run_id);
  // Drops the log of every run but those named: the history's, after it was read.
  void keep_only_runs(const std::set<std::string>& run_ids);

  std::string read_app() const;
  std::optional<std::string> read_run(const std::string& run_id) const;

  // The text as a log line carries it: secrets as "***", control characters and line
  // breaks escaped ("\n", "\x1B").
  std::string mask(const std::string& text) const;

  void add_secret(const std::string& secret);
  void remove_secret(const std::string& secret);

 private:
  std::string clean(const std::string& text) const;
  std::string line(const std::string& level, const std::string& text) const;
  void append(const std::filesystem::path& file, const std::string& line);

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::map<std::string, int> secrets_;
};

}  // namespace kestro::service
