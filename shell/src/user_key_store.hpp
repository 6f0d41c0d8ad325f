#pragma once
// The secret plugin's key store: the per-user key of kestro_userkey (the Secret Service, else a
// key file only the user can read), shared with the backup service.
#include <kestro/userkey.hpp>

#include "desk/secret.hpp"

namespace kestro {

class UserKeyStore final : public desk::KeyStore {
 public:
  explicit UserKeyStore(userkey::Options options = {}) : options_(std::move(options)) {}

  desk::Expected<std::unique_ptr<desk::SecretKey>> open_key() override;
  bool is_protected(std::string_view text) const override { return userkey::is_protected(text); }

 private:
  userkey::Options options_;
};

}  // namespace kestro
