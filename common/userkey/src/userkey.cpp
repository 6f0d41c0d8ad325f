/*
 * Keeps the user's 256-bit key in the Secret Service or a private key file, and seals texts with
 * AES-256-GCM under it. Protector::open looks in the Secret Service first, then in the key file,
 * and only then makes a new key. The new key goes to the service when its default collection is
 * open, otherwise to the key file. Sealed texts are nonce, ciphertext and tag in base64 behind the
 * marker, with the version as associated data. Key copies are wiped with OPENSSL_cleanse, and
 * DeferredProtector delays open until first use.
 */
#include "kestro/userkey.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kestro::userkey {
namespace {

using Key = std::array<std::uint8_t, 32>;
// This is GCM's 96-bit nonce size; protect() draws a fresh nonce on every call.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Binds every sealed text to this format version.
constexpr std::string_view kAssociatedData = "desk-secret:v1";
// A Secret Service that does not answer in this time counts as absent.
constexpr auto kSecretServiceTimeout = std::chrono::seconds(5);

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  // Each started group of three bytes takes four characters: 32 key bytes give 4 * 11 = 44
  // characters, the last one '='.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Only whole four-character groups are accepted, so a text that was cut short or carries
  // whitespace is refused before decoding.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  // '=' is allowed only as the final padding.
  if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padded positions as zero bytes, so 44 characters decode to 33 bytes,
  // and one '=' of padding brings that back to 32.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::optional<Key> key_from_text(std::string_view text) {
  // create_key_file ends its line with a newline, and a hand-edited file may end in CRLF.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  auto bytes = base64_decode(text);
  // Exactly 32 decoded bytes make a key; any other length is wiped and refused.
  if (!bytes || bytes->size() != 32) {
    if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::nullopt;
  }
  Key key;
  std::memcpy(key.data(), bytes->data(), key.size());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

Key fresh_key() {
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw KeyError("the system's random generator failed");
  }
  return key;
}

// ---- Secret Service -------------------------------------------------------------

const SecretSchema* key_schema() {
  // Items are found by the single attribute purpose=user-key under this schema name; the remaining
  // schema fields are left empty.
  static const SecretSchema schema = {
      "com.kestro.Database-Backup.UserKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// Cancels a blocking libsecret call that takes too long (a locked keyring that waits
// for a prompt, a service that never answers).
class Deadline {
 public:
  // The watcher thread starts with the object and cancels after kSecretServiceTimeout unless the
  // destructor sets done_ first.
  explicit Deadline(GCancellable* cancellable) : cancellable_(cancellable) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, kSecretServiceTimeout, [this] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  // Joining here means the watcher has finished before the caller unrefs the cancellable after the
  // Deadline's scope.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// True when the session bus named by the environment has, or can start, a Secret Service.
bool secret_service_reachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return false;  // never autolaunch a bus
  GError* error = nullptr;
  // This opens a connection of its own to that address, which is closed and released at the end.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool found = false;
  // A running owner of the secrets name answers at once; the two-second limit keeps a stuck bus
  // from holding this call.
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  if (owned != nullptr) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    found = has_owner;
    g_variant_unref(owned);
  }
  g_clear_error(&error);
  // With no owner running, a service that the bus can start on demand still counts, so the
  // activatable names are checked too.
  if (!found) {
    GVariant* names = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (names != nullptr) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &iter);
      while (g_variant_iter_next(iter, "&s", &name)) {
        if (std::strcmp(name, "org.freedesktop.secrets") == 0) found = true;
      }
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
    g_clear_error(&error);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return found;
}

enum class Lookup { Found, Missing, Failed };

// Failed covers errors, a cancellation by the Deadline and a stored value that is not a key;
// Missing means there is no item. open() acts only on Found.
Lookup secret_service_lookup(Key& key) {
  GCancellable* cancellable = g_cancellable_new();
  GError* error = nullptr;
  gchar* text = nullptr;
  {
    Deadline deadline(cancellable);
    text = secret_password_lookup_sync(key_schema(), cancellable, &error, "purpose", "user-key", nullptr);
  }
  // The Deadline's thread has joined by now, so the cancellable can be released.
  g_object_unref(cancellable);
  if (error != nullptr) {
    g_error_free(error);
    return Lookup::Failed;
  }
  if (text == nullptr) return Lookup::Missing;
  auto parsed = key_from_text(text);
  secret_password_free(text);
  if (!parsed) return Lookup::Failed;  // someone else's value under our schema: leave it alone
  key = *parsed;
  return Lookup::Found;
}

// Whether the Secret Service has a default collection that is open now. Storing into a missing
// or locked one makes the service ask the user for a password in a window of its own; a key
// that nobody asked for is not worth that, so such a session keeps the key in the key file.
bool default_collection_open(GCancellable* cancellable) {
  GError* error = nullptr;
  // This uses the store's cancellable, so the Deadline in secret_service_store also bounds these
  // two calls.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
  if (service == nullptr) {
    g_clear_error(&error);
    return false;
  }
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
  g_clear_error(&error);
  // A missing default alias and a locked collection both answer false.
  bool open = collection != nullptr && !secret_collection_get_locked(collection);
  if (collection != nullptr) g_object_unref(collection);
  g_object_unref(service);
  return open;
}

bool secret_service_store(const Key& key) {
  // The key is stored as base64 text, the same form that key_from_text reads back.
  std::string text = base64_encode(key.data(), key.size());
  GCancellable* cancellable = g_cancellable_new();
  GError* error = nullptr;
  gboolean ok = FALSE;
  {
    Deadline deadline(cancellable);
    // Declining here returns false, and open() then writes the key file instead.
    if (!default_collection_open(cancellable)) {
      OPENSSL_cleanse(text.data(), text.size());
      g_object_unref(cancellable);
      return false;
    }
    ok =
        secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Kestro Database Backup user key",
                                   text.c_str(), cancellable, &error, "purpose", "user-key", nullptr);
  }
  OPENSSL_cleanse(text.data(), text.size());
  g_object_unref(cancellable);
  if (error != nullptr) g_error_free(error);
  // ok is FALSE on an error or a cancellation; the caller then falls back to the key file.
  return ok;
}

// ---- key file --------------------------------------------------------------------

std::optional<Key> read_key_file(const std::filesystem::path& file) {
  // O_NOFOLLOW refuses a symbolic link at the key file's name. A missing file is not an error but
  // the sign to create one.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw KeyError("cannot read the key file " + file.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // The check runs on the opened descriptor, so the file inspected is the one read. It must be a
  // regular file owned by the effective user, with no group or other permission bits.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    throw KeyError("the key file " + file.string() +
                   " is not a private file of this user (expected mode 0600)");
  }
  // A single read of at most 128 bytes covers the 45 bytes that create_key_file writes.
  char buffer[128];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) throw KeyError("the key file " + file.string() + " is empty or unreadable");
  auto key = key_from_text(std::string_view(buffer, static_cast<std::size_t>(n)));
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (!key) throw KeyError("the key file " + file.string() + " does not hold a key");
  return key;
}

// Missing ancestors are created first, recursing up to the first folder that exists, and each new
// one gets mode 0700.
void make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  make_private_dirs(dir.parent_path());
  // EEXIST is accepted because another process may create the same folder between the stat and the
  // mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw KeyError("cannot create the folder " + dir.string() + ": " + std::strerror(errno));
  }
}

// Writes a new key file without ever showing a partial file under its name; when
// another process created the file first, its key wins.
Key create_key_file(const std::filesystem::path& file) {
  make_private_dirs(file.parent_path());
  ::chmod(file.parent_path().c_str(), 0700);
  Key key = fresh_key();
  std::string text = base64_encode(key.data(), key.size()) + "\n";
  std::filesystem::path temp = file;
  // The pid suffix keeps first starts in different processes from sharing one temporary name.
  temp += ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw KeyError("cannot create the key file " + file.string() + ": " + std::strerror(errno));
  }
  // The data is synced before the link, so the final name appears only for a file whose bytes were
  // flushed.
  const bool written =
      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  OPENSSL_cleanse(text.data(), text.size());
  if (!written) {
    ::unlink(temp.c_str());
    throw KeyError("cannot write the key file " + file.string());
  }
  // link() refuses to replace an existing file, so two first starts agree on one key.
  const int linked = ::link(temp.c_str(), file.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (link_errno == EEXIST) {
      // When this process lost the race, it returns the other process's key and drops its own
      // fresh one.
      if (auto existing = read_key_file(file)) return *existing;
    }
    throw KeyError("cannot create the key file " + file.string() + ": " + std::strerror(link_errno));
  }
  return key;
}

}  // namespace

bool is_protected(std::string_view text) { return text.starts_with(kProtectedPrefix); }

std::filesystem::path default_key_file() {
  std::filesystem::path base;
  // XDG_DATA_HOME counts only when it is an absolute path; otherwise the path is built from
  // HOME/.local/share.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    throw KeyError("neither XDG_DATA_HOME nor HOME is set: no place for the key file");
  }
  return base / "kestro" / "user.key";
}

Protector Protector::open(const Options& options) {
  const std::filesystem::path file = options.key_file.empty() ? default_key_file() : options.key_file;
  // This flag decides both whether the Secret Service is read and whether a new key is stored
  // there.
  const bool service = options.use_secret_service && secret_service_reachable();
  Key key{};
  if (service && secret_service_lookup(key) == Lookup::Found) {
    Protector p(key, KeySource::SecretService);
    OPENSSL_cleanse(key.data(), key.size());
    return p;
  }
  // A key file made while no Secret Service ran still holds the key of everything
  // protected then, so it is used before a new key is made.
  if (auto existing = read_key_file(file)) {
    Protector p(*existing, KeySource::KeyFile);
    OPENSSL_cleanse(existing->data(), existing->size());
    return p;
  }
  if (service) {
    // This is reached only when neither place holds a key. The fresh key goes to the Secret
    // Service if its default collection is open, otherwise to the key file below.
    key = fresh_key();
    if (secret_service_store(key)) {
      // Another process may have stored its key at the same moment: use what is kept.
      Key kept{};
      // Reading back after storing lets racing processes settle on the key the service now holds.
      if (secret_service_lookup(kept) == Lookup::Found) key = kept;
      OPENSSL_cleanse(kept.data(), kept.size());
      Protector p(key, KeySource::SecretService);
      OPENSSL_cleanse(key.data(), key.size());
      return p;
    }
  }
  key = create_key_file(file);
  Protector p(key, KeySource::KeyFile);
  OPENSSL_cleanse(key.data(), key.size());
  return p;
}

Protector::Protector(const Key& key, KeySource source) : key_(key), source_(source) {}

// A move copies the key and wipes the source, so the moved-from Protector holds no key.
Protector::Protector(Protector&& other) noexcept : key_(other.key_), source_(other.source_) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

Protector& Protector::operator=(Protector&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    source_ = other.source_;
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
  }
  return *this;
}

Protector::~Protector() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string Protector::protect(std::string_view text) const {
  // The layout is nonce, ciphertext, tag, and GCM's ciphertext is as long as the text: a 5-byte
  // password gives 12 + 5 + 16 = 33 bytes, which are 44 base64 characters.
  std::vector<std::uint8_t> sealed(kNonceSize + text.size() + kTagSize);
  if (RAND_bytes(sealed.data(), kNonceSize) != 1) {
    throw KeyError("the system's random generator failed");
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // Each step must succeed in turn. The first EncryptUpdate feeds kAssociatedData with no output
  // buffer, so it is authenticated but not stored, and a text sealed under another format version
  // fails its tag.
  bool ok =
      ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key_.data(), sealed.data()) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                        static_cast<int>(kAssociatedData.size())) == 1 &&
      EVP_EncryptUpdate(ctx, sealed.data() + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, sealed.data() + kNonceSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, sealed.data() + kNonceSize + text.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw KeyError("AES-256-GCM encryption failed");
  return std::string(kProtectedPrefix) + base64_encode(sealed.data(), sealed.size());
}

std::optional<std::string> Protector::restore(std::string_view marked) const {
  if (!is_protected(marked)) return std::nullopt;
  auto sealed = base64_decode(marked.substr(kProtectedPrefix.size()));
  // Anything shorter than nonce plus tag cannot be a sealed text; exactly 28 bytes is a sealed
  // empty text.
  if (!sealed || sealed->size() < kNonceSize + kTagSize) return std::nullopt;
  const std::size_t text_size = sealed->size() - kNonceSize - kTagSize;
  std::string text(text_size, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok =
      ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, key_.data(), sealed->data()) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                        static_cast<int>(kAssociatedData.size())) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(text.data()), &len, sealed->data() + kNonceSize,
                        static_cast<int>(text_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, sealed->data() + kNonceSize + text_size) == 1;
  // GCM writes no bytes at finalisation; the buffer is there only to satisfy the call.
  unsigned char final_block[16];
  // The tag is checked here: a changed text or another key fails.
  ok = ok && EVP_DecryptFinal_ex(ctx, final_block, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // Bytes decrypted before the tag check failed are wiped rather than returned.
    OPENSSL_cleanse(text.data(), text.size());
    return std::nullopt;
  }
  return text;
}

const Protector& DeferredProtector::key() const {
  std::lock_guard lock(mutex_);
  // open() runs under the lock, so concurrent first calls open the key once. If it throws,
  // protector_ stays empty and the next call tries again.
  if (!protector_) protector_.emplace(Protector::open(options_));
  // The reference stays valid after the lock is released because protector_ is only ever emplaced,
  // never reset.
  return *protector_;
}

std::string DeferredProtector::protect(std::string_view text) const { return key().protect(text); }

std::optional<std::string> DeferredProtector::restore(std::string_view marked) const {
  // This is checked before key(), so a text without the marker never causes the key to be opened.
  if (!is_protected(marked)) return std::nullopt;
  return key().restore(marked);
}

bool DeferredProtector::opened() const {
  std::lock_guard lock(mutex_);
  return protector_.has_value();
}

}  // namespace kestro::userkey
