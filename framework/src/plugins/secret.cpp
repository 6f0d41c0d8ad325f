#include "desk/secret.hpp"

#include <mutex>

#include "desk/app.hpp"

namespace desk {

// Opens the user's key once and keeps it. Opening may wait on the key store, so it happens on
// a worker, never on the UI thread. A failure is not kept: the next call tries again, for
// instance once a keyring has been unlocked.
struct SecretPlugin::Keeper {
  explicit Keeper(std::shared_ptr<KeyStore> store) : store(std::move(store)) {}

  Expected<const SecretKey*> key() {
    std::lock_guard lock(mutex);
    if (!opened) {
      auto key = store->open_key();
      if (!key) return make_error("the key of the current user is not available: " + key.error().message);
      opened = std::move(key.value());
    }
    return opened.get();
  }

  std::shared_ptr<KeyStore> store;
  std::mutex mutex;
  std::unique_ptr<SecretKey> opened;
};

SecretPlugin::SecretPlugin(std::shared_ptr<KeyStore> store)
    : keeper_(std::make_shared<Keeper>(std::move(store))) {}
SecretPlugin::~SecretPlugin() = default;

bool SecretPlugin::handle(const std::string& command, Invocation& call) {
  const bool protect = command == "protect";
  if (!protect && command != "restore") return false;
  if (!call.args.is_object() || !call.args.contains("text") || !call.args["text"].is_string()) {
    call.responder->reject_text("invalid args `text` for command `plugin:secret|" + command +
                                "`: expected a string");
    return true;
  }
  // The task holds the keeper, so an answer still comes if the plugin goes first.
  Runtime& runtime = call.app().runtime();
  respond_async(
      runtime, std::move(call), [keeper = keeper_, protect](Invocation& call) -> Expected<std::string> {
        const std::string text = call.args["text"].get<std::string>();
        auto key = keeper->key();
        if (!key) return key.error();
        if (protect) return nlohmann::json((*key)->protect(text)).dump();
        if (!keeper->store->is_protected(text)) return make_error("the text is not a protected text");
        auto clear = (*key)->restore(text);
        // A changed text and a text sealed with another key fail the same check.
        if (!clear)
          return make_error(
              "the protected text cannot be restored: it was changed or protected with another key");
        // Replace rather than throw on bytes that are not UTF-8: the error would quote them.
        return nlohmann::json(*clear).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      });
  return true;
}

}  // namespace desk
