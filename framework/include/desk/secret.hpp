#pragma once
// The page's protection of short secrets (saved passwords) for the current user: "protect"
// {text} answers a marked text that only this user can restore, "restore" {text} the clear text
// again, or a rejection when the text is not a protected text, was changed, or was protected
// with another key. The per-user key is found (or made) on first use, off the UI thread, and
// kept in memory for the life of the plugin; it never leaves the process.
#include <filesystem>
#include <memory>
#include <string>

#include "desk/plugin.hpp"

namespace desk {

struct SecretOptions {
  // Ask the Secret Service for the key before the key file.
  bool use_secret_service = true;
  // The key file; empty means the per-user default under $XDG_DATA_HOME.
  std::filesystem::path key_file;
};

class SecretPlugin : public Plugin {
 public:
  SecretPlugin();
  explicit SecretPlugin(SecretOptions options);
  ~SecretPlugin() override;

  std::string name() const override { return "secret"; }
  bool handle(const std::string& command, Invocation& call) override;

 private:
  struct Keeper;
  std::shared_ptr<Keeper> keeper_;
};

}  // namespace desk
