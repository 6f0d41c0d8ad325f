#include "desk/secret.hpp"

#include <mutex>
#include <optional>

#include <kestro/userkey.hpp>

#include "desk/app.hpp"

namespace desk {

// Opens the user's key once and keeps it. Opening may ask the Secret Service over D-Bus (and
// wait for it), so it happens on a worker, never on the UI thread. A failure is not kept: the
// next call tries again, for instance once a keyring has been unlocked.
struct SecretPlugin::Keeper {
  explicit Keeper(SecretOptions options) : options(std::move(options)) {}

  Expected<const kestro::userkey::Protector*> protector() {
    std::lock_guard lock(mutex);
    if (!opened) {
      kestro::userkey::Options o;
      o.use_secret_service = options.use_secret_service;
      o.key_file = options.key_file;
      try {
        opened.emplace(kestro::userkey::Protector::open(o));
      } catch (const std::exception& e) {
        return make_error(std::string("the key of the current user is not available: ") + e.what());
      }
    }
    return &*opened;
  }

  SecretOptions options;
  std::mutex mutex;
  std::optional<kestro::userkey::Protector> opened;
};

SecretPlugin::SecretPlugin() : SecretPlugin(SecretOptions{}) {}
SecretPlugin::SecretPlugin(SecretOptions options) : keeper_(std::make_shared<Keeper>(std::move(options))) {}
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
  respond_async(runtime, std::move(call),
                [keeper = keeper_, protect](Invocation& call) -> Expected<std::string> {
                  const std::string text = call.args["text"].get<std::string>();
                  auto protector = keeper->protector();
                  if (!protector) return protector.error();
                  if (protect) return nlohmann::json((*protector)->protect(text)).dump();
                  if (!kestro::userkey::is_protected(text)) return make_error("the text is not a protected text");
                  auto clear = (*protector)->restore(text);
                  // A changed text and a text sealed with another key fail the same check.
                  if (!clear)
                    return make_error("the protected text cannot be restored: it was changed or protected with another key");
                  // Replace rather than throw on bytes that are not UTF-8: the error would quote them.
                  return nlohmann::json(*clear).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                });
  return true;
}

}  // namespace desk
