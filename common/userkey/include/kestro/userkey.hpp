// The per-user key and the protection of short secrets (passwords, tokens) with it.
//
// The key is 256 random bits kept for the current user: in the Secret Service when one
// answers on the session bus, else in a key file that only the user can read
// ($XDG_DATA_HOME/kestro/user.key, mode 0600, folder 0700). A protected text is
//   "desk-secret:v1:" + base64(nonce[12] | ciphertext | tag[16])
// sealed with AES-256-GCM; it never contains the key, and restoring refuses any text
// that was changed or sealed with another key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestro::userkey {

// Every protected text starts with this marker.
inline constexpr std::string_view kProtectedPrefix = "desk-secret:v1:";

// Where the key was found or created.
enum class KeySource { SecretService, KeyFile };

// Raised when no key can be found or created (no Secret Service and the key file
// cannot be read or written, or a key file that is not exactly a key).
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  // Try the Secret Service first. Even when true it is skipped at once when the
  // environment names no session bus (DBUS_SESSION_BUS_ADDRESS unset): a bus is never
  // autolaunched.
  bool use_secret_service = true;
  // The key file; empty means $XDG_DATA_HOME/kestro/user.key (or ~/.local/share/...).
  std::filesystem::path key_file;
};

// True when `text` carries the marker of a protected text (it may still fail to restore).
bool is_protected(std::string_view text);

// Holds the user's key in memory (wiped on destruction) and seals and opens texts with it.
class Protector {
 public:
  // Gets the user's key, creating and storing a new one on first use. Throws KeyError.
  static Protector open(const Options& options = {});

  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;
  Protector(Protector&& other) noexcept;
  Protector& operator=(Protector&& other) noexcept;
  ~Protector();

  // Seals `text` with a fresh random nonce; two calls on the same text give different results.
  std::string protect(std::string_view text) const;

  // Opens a text made by protect() with the same key. Empty when the text is not a
  // protected text, was changed, or was sealed with another key.
  std::optional<std::string> restore(std::string_view marked) const;

  KeySource source() const { return source_; }

 private:
  Protector(const std::array<std::uint8_t, 32>& key, KeySource source);
  std::array<std::uint8_t, 32> key_{};
  KeySource source_ = KeySource::KeyFile;
};

// The user's key, opened the first time a text is sealed or a protected text is opened. A
// program that keeps no secret then never asks the Secret Service: on a desktop where the
// keyring is not running yet, that asking has the session start it (or has it ask the user to
// unlock the keyring) for nothing. Safe to share between threads.
class DeferredProtector {
 public:
  explicit DeferredProtector(Options options = {}) : options_(std::move(options)) {}

  // As Protector's. Both throw KeyError when the key cannot be had; the next call tries again.
  // restore() answers a text that is not a protected text without opening the key.
  std::string protect(std::string_view text) const;
  std::optional<std::string> restore(std::string_view marked) const;

  // True once the key has been opened.
  bool opened() const;

 private:
  const Protector& key() const;

  Options options_;
  mutable std::mutex mutex_;
  mutable std::optional<Protector> protector_;
};

// The key file used when Options::key_file is empty.
std::filesystem::path default_key_file();

}  // namespace kestro::userkey
