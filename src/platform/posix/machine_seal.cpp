/*
 * Encrypts small pieces of data with AES-256-GCM under a secret kept in a file on this machine, so
 * that they can be opened only with that same secret. Both directions first obtain the key, from a
 * cache in memory or from the file; sealing may create the file if its caller allows it. The
 * sealed form carries its own version, nonce and tag, so opening needs nothing else but the key
 * and the fixed associated data.
 */
#include "platform/machine_seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/go_format.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/system_paths.h"
#include "platform/posix/system_error.h"

namespace zundra::platform {
namespace {

// Blob: version byte, 12-byte nonce, ciphertext, 16-byte tag. The description text of the
// Windows form is bound in as associated data.
constexpr uint8_t kBlobVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Sealing and opening must use the same text: after a change here, data sealed before would no
// longer pass the tag check.
constexpr std::string_view kAssociatedData = "ZUNDRA2";

using Key = std::array<uint8_t, kKeySize>;

// The first match wins: the environment variable, the system folder for the superuser, the XDG
// folder, then the home folder. The choice decides which secret is used, so data sealed under one
// path's secret does not open under another's.
Result<std::string> machineKeyPath() {
  // A variable holding nothing but blanks counts as unset.
  if (const char* v = ::getenv("ZUNDRA2_MACHINE_KEY"); v != nullptr && !trimView(v).empty()) return trim(v);
  if (::geteuid() == 0) return std::string("/etc/zundra2/machine.key");
  // A relative XDG_CONFIG_HOME is ignored, since the secret's place would then depend on the
  // working directory.
  if (const char* x = ::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') return std::string(x) + "/zundra2/machine.key";
  if (auto home = UserHomeDirectory()) return *home + "/.config/zundra2/machine.key";
  return Error("machine secret: no configuration folder for this user");
}

Result<Key> readKey(const std::string& path, int fd) {
  Key key{};
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  uint8_t extra = 0;
  // Tries for one byte past the key to catch a longer file: 33 bytes give a full key but more = 1,
  // and 31 bytes leave got at 31; both are refused.
  ssize_t more = ::read(fd, &extra, 1);
  if (got != key.size() || more != 0) return goError("machine secret %s: not a %d-byte secret", path, kKeySize);
  return key;
}

Result<Key> openKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  auto key = readKey(path, fd);
  ::close(fd);
  return key;
}

// Creates the secret so that no reader ever sees a partial file: written and synced under a
// private temporary name, then linked into place, which fails if another process won the race.
Result<Key> createKey(const std::string& path) {
  std::string dir = path.substr(0, path.find_last_of('/'));
  if (!dir.empty()) {
    if (Status st = CreateDirectories(dir); !st.ok()) return st.error();
  }
  Key key{};
  if (!FillSecureRandom(key.data(), key.size())) return Error("machine secret: secure random source failed");
  // Unique among processes (pid) and among this process's threads (counter); O_EXCL guards the rest.
  static std::atomic<uint64_t> attempt{0};
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt.fetch_add(1));
  // Mode 0600 from the start, so other users cannot open the file even while it is being written.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError("open", tmp, errno);
  ssize_t n;
  do {
    n = ::write(fd, key.data(), key.size());
  } while (n < 0 && errno == EINTR);
  // A short write sets no errno, so err stays 0 and the failure is reported below as EIO.
  int err = n < 0 ? errno : 0;
  if (n == static_cast<ssize_t>(key.size()) && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(key.size()) || err != 0) {
    ::unlink(tmp.c_str());
    return SystemError("write", tmp, err != 0 ? err : EIO);
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    // Another process linked its secret first; its key is read and the one made here is dropped,
    // so both go on with the same secret.
    if (err == EEXIST) return openKey(path);
    return SystemError("link", path, err);
  }
  // Syncing the folder helps the new name survive a crash; the result is not checked, because the
  // key is already in place and usable.
  if (int dfd = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return key;
}

// The secret never changes once created, so it is read once per path.
Result<Key> machineKey(SecretCreation creation) {
  static std::mutex mu;
  static std::map<std::string, Key> cache;
  auto path = machineKeyPath();
  if (!path.ok()) return path.error();
  // Held through reading and creating, so threads asking at the same time do not each make a
  // secret.
  std::lock_guard lock(mu);
  if (auto it = cache.find(*path); it != cache.end()) return it->second;
  auto key = openKey(*path);
  // Only a missing file leads to a new secret. One that is unreadable or of the wrong size is
  // reported, because replacing it would make everything sealed with it unreadable.
  if (!key.ok() && key.error().is(ErrorKind::NotFound) && creation == SecretCreation::Allowed) key = createKey(*path);
  // A failure is not cached, so the next call looks at the file again.
  if (!key.ok()) return key.error();
  cache.emplace(*path, *key);
  return *key;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Result<std::string> seal(const Key& key, std::string_view plain) {
  // For 5 bytes of text the blob takes 1 + 12 + 5 + 16 = 34 bytes; GCM adds no padding, so the
  // ciphertext is as long as the text.
  std::string blob(1 + kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kBlobVersion;
  // A fresh nonce for each blob, because GCM loses its protection when a nonce is used twice with
  // the same key.
  if (!FillSecureRandom(out + 1, kNonceSize)) return Error("secure random source failed");
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The update with a null output feeds in the associated data, which the tag covers but the blob
  // does not store; it has to come before the text. The tag can be fetched only after the final
  // step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out + 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(kAssociatedData), static_cast<int>(kAssociatedData.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + 1 + kNonceSize, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + 1 + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + 1 + kNonceSize + plain.size()) != 1)
    return Error("AES-GCM encryption failed");
  return blob;
}

Result<std::string> unseal(const Key& key, std::string_view blob) {
  // The least possible is 1 + 12 + 16 = 29 bytes, the sealed form of an empty text; this also
  // keeps the subtraction below from wrapping around.
  if (blob.size() < 1 + kNonceSize + kTagSize) return Error("protected data too short");
  if (static_cast<uint8_t>(blob[0]) != kBlobVersion)
    return goError("unsupported protected data version %d", static_cast<uint8_t>(blob[0]));
  const auto* in = bytes(blob);
  const size_t cipherSize = blob.size() - 1 - kNonceSize - kTagSize;
  std::string plain(cipherSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(in + 1 + kNonceSize + cipherSize, kTagSize, tag.begin());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The text written by the update is unverified until the final step has compared the tag, so it
  // is returned only after that. A wrong key, a changed byte or other associated data all end in
  // the same error.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), in + 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kAssociatedData), static_cast<int>(kAssociatedData.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, in + 1 + kNonceSize, static_cast<int>(cipherSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1)
    return Error("message authentication failed");
  return plain;
}

}  // namespace

// The creation argument decides whether a first use may make the secret; when refused, a missing
// file is returned as an error.
Result<std::string> sealForMachine(std::string_view plain, SecretCreation creation) {
  auto key = machineKey(creation);
  if (!key.ok()) return key.error();
  return seal(*key, plain);
}

Result<std::string> unsealForMachine(std::string_view blob) {
  // Reading back never creates the secret: a new one could not open anything stored before.
  auto key = machineKey(SecretCreation::Refused);
  if (!key.ok()) return key.error();
  return unseal(*key, blob);
}

}  // namespace zundra::platform
