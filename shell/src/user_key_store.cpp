/*
 * Adapts the per-user key of kestro_userkey to the secret plugin: open_key opens a
 * userkey::Protector with the store's options and wraps it in UserKey, which forwards protect and
 * restore to it.
 */
#include "user_key_store.hpp"

namespace kestro {
namespace {

class UserKey final : public desk::SecretKey {
 public:
  explicit UserKey(userkey::Protector protector) : protector_(std::move(protector)) {}
  std::string protect(std::string_view text) const override { return protector_.protect(text); }
  std::optional<std::string> restore(std::string_view marked) const override {
    return protector_.restore(marked);
  }

 private:
  userkey::Protector protector_;
};

}  // namespace

desk::Expected<std::unique_ptr<desk::SecretKey>> UserKeyStore::open_key() {
  try {
    return std::unique_ptr<desk::SecretKey>(std::make_unique<UserKey>(userkey::Protector::open(options_)));
  } catch (const std::exception& e) {
    return desk::make_error(e.what());
  }
}

}  // namespace kestro
