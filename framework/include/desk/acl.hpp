#pragma once
// The command grant: which framework and plugin commands a page may call, and the one function
// that decides a call.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace desk {

// Where a call comes from: one of the program's own pages (served by the page protocol), or a
// page at any other address.
struct CallOrigin {
  bool local = true;
  std::string url;  // the calling page's address (kept for remote pages)
};

struct GrantEntry {
  bool local = true;
  std::string remote_pattern;          // address pattern of a remote entry
  std::vector<std::string> windows;    // label patterns, shell-style wildcards
  std::vector<std::string> webviews;   // label patterns, shell-style wildcards
  std::optional<std::uint64_t> scope;  // index into command_scopes
  bool operator==(const GrantEntry&) const = default;
};

struct CommandGrant {
  std::map<std::string, std::vector<GrantEntry>> allowed;  // ordered by key, byte order
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<std::uint64_t, nlohmann::json> command_scopes;
  std::map<std::string, nlohmann::json> global_scopes;
  bool app_permissions = false;  // the application declares permissions for its own commands
};

// "Command " + name + " not allowed by ACL"
std::string refusal_text(std::string_view command);
// "Command " + name + " not found"
std::string not_found_text(std::string_view command);

// Whether the call must pass the grant at all: every "plugin:" command does; an application
// command only from a remote page or when the application declares permissions.
bool needs_check(const CommandGrant& grant, std::string_view command, const CallOrigin& origin);

// The grant entries that allow the call, or nothing when it is refused.
std::optional<std::vector<GrantEntry>> check_command(const CommandGrant& grant, std::string_view command,
                                                     std::string_view window_label,
                                                     std::string_view webview_label,
                                                     const CallOrigin& origin);

// Shell-style label pattern ("*", "?", "[...]"); a pattern without wildcards matches only itself.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace desk
