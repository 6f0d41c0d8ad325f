#pragma once
// The page's protection of short secrets (saved passwords) for the current user: "protect"
// {text} answers a marked text that only this user can restore, "restore" {text} the clear text
// again, or a rejection when the text is not a protected text, was changed, or was protected
// with another key. The key lives in a key store the program hands the plugin; it is opened on
// first use, off the UI thread, and kept for the life of the plugin.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desk/expected.hpp"
#include "desk/plugin.hpp"

namespace desk {

// An opened key: seals short texts and opens them again. Used from worker threads.
class SecretKey {
 public:
  virtual ~SecretKey() = default;
  // A marked text that only this key restores; two calls on one text give different results.
  virtual std::string protect(std::string_view text) const = 0;
  // The clear text of a text this key protected; nothing when the text was changed or was
  // protected with another key.
  virtual std::optional<std::string> restore(std::string_view marked) const = 0;
};

// Where the user's key is kept.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The user's key, found or made. It may wait (on a keyring over D-Bus, say), so the plugin
  // calls it on a worker. An error when no key is available.
  virtual Expected<std::unique_ptr<SecretKey>> open_key() = 0;
  // True when `text` carries the mark of a protected text (it may still fail to restore).
  virtual bool is_protected(std::string_view text) const = 0;
};

class SecretPlugin : public Plugin {
 public:
  explicit SecretPlugin(std::shared_ptr<KeyStore> store);
  ~SecretPlugin() override;

  std::string name() const override { return "secret"; }
  bool handle(const std::string& command, Invocation& call) override;

 private:
  struct Keeper;
  std::shared_ptr<Keeper> keeper_;
};

}  // namespace desk
