// The application log and one log per run, kept in the data folder.
//
// Every line is "<ISO time> [LEVEL] text". Texts registered as secrets (the token, the
// passwords of running backups and the password parts of their connection strings) are
// replaced by "***" before a line is written (see kSecretHiddenAnywhere for where), so
// that no mistake elsewhere can put them into a file; control characters and line breaks
// are escaped, so that nothing a request names can plant a line of its own.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestro::service {

class Logs {
 public:
  // app.log is bounded: once it passes `app_log_limit` bytes it becomes app.log.1 (replacing the
  // one before) and a new app.log begins, so the two hold at most twice the limit and a line.
  static constexpr std::size_t kAppLogLimit = 4 * 1024 * 1024;
  // What GET /api/logs answers: the newest this many bytes of the application log.
  static constexpr std::size_t kAppLogAnswer = 1024 * 1024;

  explicit Logs(std::filesystem::path folder, std::size_t app_log_limit = kAppLogLimit);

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

  // The application log, the older file first; at most its newest `newest` bytes, from the start
  // of a line.
  std::string read_app(std::size_t newest = std::string::npos) const;
  std::optional<std::string> read_run(const std::string& run_id) const;

  // The text as a log line carries it: secrets as "***", control characters and line
  // breaks escaped ("\n", "\x1B").
  std::string mask(const std::string& text) const;

  // The text with its secrets as "***", nothing else changed: for a reply to the page.
  std::string redact(const std::string& text) const;

  // A secret is hidden wherever it stands as a word of its own (not glued to letters or digits);
  // one of at least this many characters wherever it occurs.
  static constexpr std::size_t kSecretHiddenAnywhere = 8;

  void add_secret(const std::string& secret);
  void remove_secret(const std::string& secret);

 private:
  std::string hide_secrets(const std::string& text) const;
  std::string clean(const std::string& text) const;
  std::string line(const std::string& level, const std::string& text) const;
  void append(const std::filesystem::path& file, const std::string& line);
  void append_app(const std::string& line);

  std::filesystem::path folder_;
  std::size_t app_log_limit_;
  mutable std::mutex mutex_;
  std::map<std::string, int> secrets_;
};

// Masks `secrets` in every log line for as long as it lives (a request that carries them).
class MaskedSecrets {
 public:
  MaskedSecrets(Logs& logs, std::vector<std::string> secrets) : logs_(logs), secrets_(std::move(secrets)) {
    for (const auto& s : secrets_)
      logs_.add_secret(s);
  }
  ~MaskedSecrets() {
    for (const auto& s : secrets_)
      logs_.remove_secret(s);
  }
  MaskedSecrets(const MaskedSecrets&) = delete;
  MaskedSecrets& operator=(const MaskedSecrets&) = delete;

 private:
  Logs& logs_;
  std::vector<std::string> secrets_;
};

}  // namespace kestro::service
