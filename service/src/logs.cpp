/*
 * Writes timestamped lines to app.log and to per-run files under one folder, masking registered
 * secrets and turning line breaks into spaces so each entry stays one line. A single mutex orders
 * every write, every read and every change to the set of secrets.
 */
#include "logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "util.hpp"

namespace kestro::service {

Logs::Logs(std::filesystem::path folder) : folder_(std::move(folder)) {
  make_private_dirs(folder_ / "runs");
}

std::string Logs::line(const std::string& level, const std::string& text) const {
  std::string clean = text;
  // Each secret is replaced by "***" everywhere; the search resumes just past the mask, so "aa" in
  // "aaaa" becomes "******".
  for (const auto& [secret, count] : secrets_) {
    if (secret.empty()) continue;
    for (std::size_t at = clean.find(secret); at != std::string::npos;
         at = clean.find(secret, at + 3)) {
      clean.replace(at, secret.size(), "***");
    }
  }
  for (char& c : clean) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return iso_utc(now()) + " [" + level + "] " + clean + "\n";
}

void Logs::append(const std::filesystem::path& file, const std::string& text) {
  // Each append opens and closes the file with O_APPEND, so the file is created with mode 0600
  // when missing and every write lands at its end.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;  // a log that cannot be written must not stop a backup
  const ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

void Logs::app(const std::string& level, const std::string& text) {
  std::lock_guard lock(mutex_);
  const std::string l = line(level, text);
  append(folder_ / "app.log", l);
  const ssize_t shown = ::write(2, l.data(), l.size());
  (void)shown;  // standard error is a courtesy; the log file is the record
}

void Logs::run(const std::string& run_id, const std::string& level, const std::string& text) {
  std::lock_guard lock(mutex_);
  // A run's line goes to its own file and, tagged with the run id, to app.log as well.
  append(folder_ / "runs" / (run_id + ".log"), line(level, text));
  const std::string l = line(level, "[run " + run_id + "] " + text);
  append(folder_ / "app.log", l);
  const ssize_t shown = ::write(2, l.data(), l.size());
  (void)shown;  // standard error is a courtesy; the log file is the record
}

std::string Logs::read_app() const {
  std::lock_guard lock(mutex_);
  return read_file(folder_ / "app.log").value_or("");
}

std::optional<std::string> Logs::read_run(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  return read_file(folder_ / "runs" / (run_id + ".log"));
}

void Logs::add_secret(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard lock(mutex_);
  // Counted, so a secret added twice stays masked until it is removed twice.
  ++secrets_[secret];
}

void Logs::remove_secret(const std::string& secret) {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(secret);
  if (it != secrets_.end() && --it->second <= 0) secrets_.erase(it);
}

}  // namespace kestro::service
