#include "desk/acl.hpp"

#include <fnmatch.h>

namespace desk {

std::string refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

namespace {
constexpr std::string_view kPluginPrefix = "plugin:";
// The framework's internal fetch of channel data, left unchecked for our own pages.
constexpr std::string_view kChannelFetch = "plugin:__desk_channel|fetch";
}  // namespace

bool needs_check(const CommandGrant& grant, std::string_view command, const CallOrigin& origin) {
  // The channel fetch is exempt only for our own pages: a foreign page gets nothing at all, and
  // since the fetch is in no grant, checking it refuses it.
  if (command.starts_with(kPluginPrefix)) return !(origin.local && command == kChannelFetch);
  return !origin.local || grant.app_permissions;
}

namespace {
// fnmatch() reads C strings: a text with an embedded NUL would be cut there, so that
// "main\0anything" would pass for "main". Such a text matches nothing.
bool glob_matches(std::string_view pattern, std::string_view text) {
  if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  std::string p(pattern), t(text);
  return fnmatch(p.c_str(), t.c_str(), 0) == 0;
}

bool remote_matches(std::string_view pattern, std::string_view url) {
  return !pattern.empty() && glob_matches(pattern, url);
}
}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) { return glob_matches(pattern, label); }

std::optional<std::vector<GrantEntry>> check_command(const CommandGrant& grant, std::string_view command,
                                                     std::string_view window_label,
                                                     std::string_view webview_label,
                                                     const CallOrigin& origin) {
  const std::string key(command);
  if (grant.denied.contains(key)) return std::nullopt;
  auto it = grant.allowed.find(key);
  if (it == grant.allowed.end()) return std::nullopt;

  std::vector<GrantEntry> kept;
  for (const GrantEntry& entry : it->second) {
    bool context_ok =
        entry.local ? origin.local : (!origin.local && remote_matches(entry.remote_pattern, origin.url));
    if (!context_ok) continue;
    bool label_ok = false;
    for (const auto& p : entry.webviews)
      if (label_matches(p, webview_label)) label_ok = true;
    if (!label_ok)
      for (const auto& p : entry.windows)
        if (label_matches(p, window_label)) label_ok = true;
    if (label_ok) kept.push_back(entry);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace desk
