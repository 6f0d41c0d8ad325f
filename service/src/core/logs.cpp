#include "core/logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "core/clock.hpp"
#include "core/files.hpp"

namespace kestro::service {

Logs::Logs(std::filesystem::path folder) : folder_(std::move(folder)) { make_private_dirs(folder_ / "runs"); }

namespace {

// Control characters and line breaks as visible escapes, so no text can start a line of its own.
std::string escape_controls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\u0085";  // NEXT LINE
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string Logs::clean(const std::string& text) const {
  std::string clean = text;
  for (const auto& [secret, count] : secrets_) {
    if (secret.empty()) continue;
    for (std::size_t at = clean.find(secret); at != std::string::npos; at = clean.find(secret, at + 3)) {
      clean.replace(at, secret.size(), "***");
    }
  }
  return escape_controls(clean);
}

std::string Logs::mask(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return clean(text);
}

std::string Logs::line(const std::string& level, const std::string& text) const {
  return iso_local(now()) + " [" + level + "] " + clean(text) + "\n";
}

void Logs::append(const std::filesystem::path& file, const std::string& text) {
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
  append(folder_ / "runs" / (run_id + ".log"), line(level, text));
  const std::string l = line(level, "[run " + run_id + "] " + text);
  append(folder_ / "app.log", l);
  const ssize_t shown = ::write(2, l.data(), l.size());
  (void)shown;  // standard error is a courtesy; the log file is the record
}

void Logs::remove_run(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  std::filesystem::remove(folder_ / "runs" / (run_id + ".log"), ec);
}

void Logs::keep_only_runs(const std::set<std::string>& run_ids) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_ / "runs", ec)) {
    const auto& file = entry.path();
    if (file.extension() != ".log" || run_ids.count(file.stem().string())) continue;
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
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
  ++secrets_[secret];
}

void Logs::remove_secret(const std::string& secret) {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(secret);
  if (it != secrets_.end() && --it->second <= 0) secrets_.erase(it);
}

}  // namespace kestro::service
