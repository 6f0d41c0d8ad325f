#include "core/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "core/clock.hpp"
#include "core/files.hpp"

namespace kestro::service {

Logs::Logs(std::filesystem::path folder, std::size_t app_log_limit)
    : folder_(std::move(folder)), app_log_limit_(app_log_limit) {
  make_private_dirs(folder_ / "runs");
}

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

namespace {

bool word_byte(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || u >= 0x80;  // letters and digits, of any script
}

}  // namespace

std::string Logs::hide_secrets(const std::string& text) const {
  // Longest first: a connection string goes whole before the password inside it is looked for.
  std::vector<const std::string*> order;
  for (const auto& [secret, count] : secrets_) {
    if (!secret.empty()) order.push_back(&secret);
  }
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->size() > b->size(); });
  std::string clean = text;
  for (const std::string* secret : order) {
    // A short secret is hidden where it stands as a word of its own (in quotes, after "=", between
    // blanks): hidden inside every word that holds its letters it would garble each message and,
    // by the pattern of the stars, give itself away. A longer one is hidden wherever it occurs.
    const bool anywhere = secret->size() >= kSecretHiddenAnywhere;
    for (std::size_t at = clean.find(*secret); at != std::string::npos; at = clean.find(*secret, at)) {
      const std::size_t end = at + secret->size();
      const bool word = (at == 0 || !word_byte(clean[at - 1]) || !word_byte((*secret)[0])) &&
                        (end == clean.size() || !word_byte(clean[end]) || !word_byte(secret->back()));
      if (anywhere || word) {
        clean.replace(at, secret->size(), "***");
        at += 3;
      } else {
        ++at;
      }
    }
  }
  return clean;
}

std::string Logs::clean(const std::string& text) const { return escape_controls(hide_secrets(text)); }

std::string Logs::mask(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return clean(text);
}

std::string Logs::redact(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return hide_secrets(text);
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

void Logs::append_app(const std::string& text) {
  const auto file = folder_ / "app.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;  // a log that cannot be written must not stop a backup
  const ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  struct stat written {
  }, named{};
  // Turned over only while the name still is the file written to: another service of the data
  // folder may have turned it over a moment ago.
  if (::fstat(fd, &written) == 0 && static_cast<std::size_t>(written.st_size) > app_log_limit_ &&
      ::stat(file.c_str(), &named) == 0 && named.st_ino == written.st_ino) {
    ::rename(file.c_str(), (folder_ / "app.log.1").c_str());
  }
  ::close(fd);
}

void Logs::app(const std::string& level, const std::string& text) {
  std::lock_guard lock(mutex_);
  const std::string l = line(level, text);
  append_app(l);
  const ssize_t shown = ::write(2, l.data(), l.size());
  (void)shown;  // standard error is a courtesy; the log file is the record
}

void Logs::run(const std::string& run_id, const std::string& level, const std::string& text) {
  std::lock_guard lock(mutex_);
  append(folder_ / "runs" / (run_id + ".log"), line(level, text));
  const std::string l = line(level, "[run " + run_id + "] " + text);
  append_app(l);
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

std::string Logs::read_app(std::size_t newest) const {
  std::lock_guard lock(mutex_);
  std::string text = read_file(folder_ / "app.log").value_or("");
  bool cut = false;
  if (text.size() > newest) {
    text.erase(0, text.size() - newest);
    cut = true;
  } else if (text.size() < newest) {
    const std::size_t room = newest - text.size();
    std::string older = read_file(folder_ / "app.log.1").value_or("");
    if (older.size() > room) {
      older.erase(0, older.size() - room);
      cut = true;
    }
    text.insert(0, older);
  }
  if (cut) {
    // From the first whole line on.
    const auto line_end = text.find('\n');
    text.erase(0, line_end == std::string::npos ? text.size() : line_end + 1);
  }
  return text;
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
