// Data protection for the current user on this machine: bytes sealed with ChaCha20-Poly1305 under a
// per-user key kept in a file of mode 0600 outside the data folder. A sealed blob is
// "QFDP1" | 12-byte nonce | ciphertext | 16-byte tag; anything else does not open.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/linux/linux.h"

namespace quillfen::platform::linux_host {

namespace {

constexpr std::string_view kMagic = "QFDP1";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr const char* kKeyFileName = "data-protection.key";

using Key = std::array<unsigned char, kKeyBytes>;

std::expected<Key, std::string> read_key(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot open the protection key: {}", std::strerror(errno)));
  Key key{};
  const ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(key.size())) return std::unexpected(std::string("the protection key is damaged"));
  return key;
}

// The user's key, created on first use. Creation is exclusive, so two processes agree on one key.
std::expected<Key, std::string> user_key() {
  static std::mutex lock;
  const std::scoped_lock guard(lock);
  const auto folder = host().known_folder(KnownFolder::UserKeys);
  if (!folder) return std::unexpected(folder.error());
  const auto path = *folder / kKeyFileName;
  if (auto key = read_key(path)) return key;

  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  ::chmod(folder->c_str(), 0700);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return read_key(path);
    return std::unexpected(fmt::format("cannot create the protection key: {}", std::strerror(errno)));
  }
  Key key{};
  const bool ok = RAND_bytes(key.data(), static_cast<int>(key.size())) == 1 &&
                  ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return std::unexpected(std::string("cannot write the protection key"));
  }
  return key;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

std::expected<std::string, std::string> protect(std::string_view plain) {
  const auto key = user_key();
  if (!key) return std::unexpected(key.error());
  std::string sealed(kMagic);
  sealed.resize(kMagic.size() + kNonceBytes + plain.size() + kTagBytes);
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data() + kMagic.size());
  auto* body = nonce + kNonceBytes;
  if (RAND_bytes(nonce, kNonceBytes) != 1) return std::unexpected(std::string("no random bytes for sealing"));

  const std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  const bool ok =
      context && EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key->data(), nonce) == 1 &&
      EVP_EncryptUpdate(context.get(), body, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), body + length, &final_length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, kTagBytes, body + plain.size()) == 1;
  if (!ok) return std::unexpected(std::string("sealing failed"));
  return sealed;
}

std::expected<std::string, std::string> unprotect(std::string_view sealed) {
  if (sealed.size() < kMagic.size() + kNonceBytes + kTagBytes || !sealed.starts_with(kMagic)) {
    return std::unexpected(std::string("not a sealed value"));
  }
  const auto key = user_key();
  if (!key) return std::unexpected(key.error());
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kMagic.size());
  const auto* body = nonce + kNonceBytes;
  const std::size_t body_size = sealed.size() - kMagic.size() - kNonceBytes - kTagBytes;
  std::array<unsigned char, kTagBytes> tag{};
  std::memcpy(tag.data(), body + body_size, kTagBytes);

  std::string plain(body_size, '\0');
  const std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  const bool ok =
      context && EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key->data(), nonce) == 1 &&
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length, body,
                        static_cast<int>(body_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, kTagBytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &final_length) == 1;
  if (!ok) return std::unexpected(std::string("the sealed value does not open for this user"));
  return plain;
}

}  // namespace quillfen::platform::linux_host
