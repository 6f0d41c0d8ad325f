// Start-at-login on Linux: an XDG autostart entry, written whole into place.
#include "desk/autostart.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "desk/app.hpp"

namespace desk {
namespace {

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The per-user configuration folder: $XDG_CONFIG_HOME when it is an absolute path (relative values
// are to be ignored), else ~/.config.
Expected<std::filesystem::path> config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0')
    return std::filesystem::path(home) / ".config";
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0')
    return std::filesystem::path(found->pw_dir) / ".config";
  return make_error("cannot find the user's configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
}

// A key file's string value: backslash and the control characters it can carry are escaped, and
// a leading space would be stripped by readers unless written as "\s".
std::string escape_value(std::string_view text, bool leading_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += (leading_space && i == 0) ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Characters that force an Exec argument into double quotes. Carriage return is not in the list
// of reserved characters but would split arguments in some readers, so it is quoted too.
constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";

std::string quote_exec(std::string_view argument, bool always) {
  const bool quoted =
      always || argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  out.reserve(argument.size() + 2);
  if (quoted) out += '"';
  for (char c : argument) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%')
      out += "%%";  // "%" starts a field code; "%%" is the literal
    else
      out += c;
  }
  if (quoted) out += '"';
  // The quoting rules apply to the value after the key file's own unescaping, so every backslash,
  // the quoting's included, is escaped once more for the file.
  return escape_value(out, false);
}

// Text that a key file cannot hold: invalid UTF-8, or a control character that has no escape.
bool representable(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
      ++i;
      continue;
    }
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || c == 0xC0 || c == 0xC1 || c > 0xF4 || i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    auto c1 = static_cast<unsigned char>(text[i + 1]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
      return false;
    i += len;
  }
  return true;
}

bool valid_entry_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// True when `path` is a regular file holding exactly `content`.
bool same_content(const std::filesystem::path& path, const std::string& content) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) != content.size() ||
      ec)
    return false;
  std::ifstream in(path, std::ios::binary);
  std::string held(content.size(), '\0');
  return in.read(held.data(), static_cast<std::streamsize>(held.size())) && in.peek() == EOF &&
         held == content;
}

Status write_whole_file(const std::filesystem::path& target, const std::string& content) {
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return make_error("cannot write " + target.string() + ": " + system_text(errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Status(make_error("cannot write " + target.string() + ": " + system_text(err)));
  };
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // mkostemp creates the file readable by the user alone; an autostart entry is an ordinary file.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return make_error("cannot write " + target.string() + ": " + system_text(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return make_error("cannot write " + target.string() + ": " + system_text(err));
  }
  return {};
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) { return quote_exec(argument, false); }

AutoLaunch::AutoLaunch(std::string app_name, std::filesystem::path executable, std::vector<std::string> args)
    : app_name_(std::move(app_name)), executable_(std::move(executable)), args_(std::move(args)) {}

std::filesystem::path AutoLaunch::entry_path() const {
  auto home = config_home();
  if (!home) return {};
  return home.value() / "autostart" / (app_name_ + ".desktop");
}

Status AutoLaunch::enable() const {
  if (!valid_entry_name(app_name_))
    return make_error("cannot register start at login: invalid name \"" + app_name_ + "\"");
  if (executable_.empty() || !executable_.is_absolute())
    return make_error("cannot register start at login: the program's own location is unknown");
  if (!representable(app_name_) || !representable(executable_.string()))
    return make_error(
        "cannot register start at login: the name or path cannot be written to a desktop entry");
  for (const auto& a : args_)
    if (!representable(a))
      return make_error("cannot register start at login: an argument cannot be written to a desktop entry");
  auto home = config_home();
  if (!home) return home.error();
  const std::filesystem::path dir = home.value() / "autostart";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error("cannot create " + dir.string() + ": " + ec.message());

  // The program path is always quoted; the arguments only where the rules need it.
  std::string exec = quote_exec(executable_.string(), true);
  for (const auto& a : args_)
    exec += " " + quote_exec_argument(a);
  std::string content;
  content += "[Desktop Entry]\n";
  content += "Type=Application\n";
  content += "Name=" + escape_value(app_name_, true) + "\n";
  content += "Exec=" + exec + "\n";
  content += "X-GNOME-Autostart-enabled=true\n";
  content += "Hidden=false\n";
  content += "NoDisplay=false\n";
  content += "Terminal=false\n";
  const std::filesystem::path target = dir / (app_name_ + ".desktop");
  // This runs on every start: an entry that already says the same is left as it is, so a start
  // does not wait for the disk to make a new copy durable.
  if (same_content(target, content)) return {};
  return write_whole_file(target, content);
}

Status AutoLaunch::disable() const {
  if (!valid_entry_name(app_name_))
    return make_error("cannot remove start at login: invalid name \"" + app_name_ + "\"");
  auto home = config_home();
  if (!home) return home.error();
  const auto path = home.value() / "autostart" / (app_name_ + ".desktop");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return make_error("cannot remove " + path.string() + ": " + system_text(errno));
  return {};
}

Expected<bool> AutoLaunch::is_enabled() const {
  if (!valid_entry_name(app_name_)) return false;
  auto home = config_home();
  if (!home) return home.error();
  const auto path = home.value() / "autostart" / (app_name_ + ".desktop");
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return make_error("cannot read " + path.string() + ": " + ec.message());
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("cannot read " + path.string());
  // The desktop's own start-up settings switch an entry off in place rather than removing it.
  std::string line, group;
  while (std::getline(in, line)) {
    std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    if (text.front() == '[' && text.back() == ']') {
      group = text.substr(1, text.size() - 2);
      continue;
    }
    if (group != "Desktop Entry") continue;
    auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(text).substr(0, eq));
    std::string value = trim(std::string_view(text).substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

Status AutostartPlugin::initialize(App& app) {
  // Registered even when the executable cannot be located, so that looking the service up never
  // fails; enable() then reports the missing location.
  auto exe = current_executable();
  app.manage(AutoLaunch(app.definition().package.name, exe ? exe.value() : std::filesystem::path(), args_));
  return {};
}

bool AutostartPlugin::handle(const std::string& command, Invocation& call) {
  if (command != "enable" && command != "disable" && command != "is_enabled") return false;
  auto* launch = call.app().state().try_get<AutoLaunch>();
  if (!launch) {
    call.responder->reject_text(missing_state_error("state", call.name));
    return true;
  }
  if (command == "is_enabled") {
    auto enabled = launch->is_enabled();
    if (enabled)
      call.responder->resolve(enabled.value() ? "true" : "false");
    else
      call.responder->reject_text(enabled.error().message);
    return true;
  }
  Status st = command == "enable" ? launch->enable() : launch->disable();
  if (st)
    call.responder->resolve("null");
  else
    call.responder->reject_text(st.error().message);
  return true;
}

}  // namespace desk
