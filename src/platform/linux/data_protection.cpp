// Data protection for the current user on this machine: bytes sealed with ChaCha20-Poly1305 under a
// per-user key kept in a file of mode 0600 outside the data folder. A sealed blob is
// "QFDP1" | 12-byte nonce | ciphertext | 16-byte tag; anything else does not open.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "log.h"
#include "platform/linux/linux.h"

namespace quillfen::platform::linux_host {

namespace {

constexpr std::string_view kMagic = "QFDP1";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr const char* kKeyFileName = "data-protection.key";

using Key = std::array<unsigned char, kKeyBytes>;

constexpr std::string_view kTarget = "quillfen_client::platform::data_protection";

struct KeyFile {
  enum class State { Good, Missing, WrongSize, Unreadable } state = State::Missing;
  Key key{};
  std::string problem;
  ::dev_t device = 0;
  ::ino_t inode = 0;
};

KeyFile read_key(const std::filesystem::path& path) {
  KeyFile file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    file.state = errno == ENOENT ? KeyFile::State::Missing : KeyFile::State::Unreadable;
    file.problem = fmt::format("cannot open the protection key: {}", std::strerror(errno));
    return file;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    file.state = KeyFile::State::Unreadable;
    file.problem = fmt::format("cannot examine the protection key: {}", std::strerror(errno));
  } else if (!S_ISREG(status.st_mode)) {
    file.state = KeyFile::State::Unreadable;
    file.problem = "the protection key is not a regular file";
  } else if (status.st_size != static_cast<::off_t>(kKeyBytes) ||
             ::read(fd, file.key.data(), file.key.size()) != static_cast<ssize_t>(file.key.size())) {
    file.state = KeyFile::State::WrongSize;
    file.problem = fmt::format("{} bytes where a key has {}", status.st_size, kKeyBytes);
    file.device = status.st_dev;
    file.inode = status.st_ino;
  } else {
    file.state = KeyFile::State::Good;
  }
  ::close(fd);
  return file;
}

// A key file that cannot be a key (a crash between creating and writing it leaves it empty) is kept
// aside for inspection rather than deleted, unless another process has replaced it meanwhile.
void move_damaged_key_aside(const std::filesystem::path& path, const KeyFile& damaged) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || status.st_dev != damaged.device || status.st_ino != damaged.inode) return;
  std::filesystem::path aside = path;
  aside += fmt::format(".damaged-{}", std::time(nullptr));
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    log::warn(kTarget, "[data_protection] the protection key {} is damaged ({}) and cannot be moved aside: {}",
              path.string(), damaged.problem, std::strerror(errno));
    return;
  }
  log::warn(kTarget, "[data_protection] the protection key {} was damaged ({}); moved aside to {}, a new key is made",
            path.string(), damaged.problem, aside.string());
}

constexpr std::string_view kTemporaryMark = ".new-";
constexpr std::size_t kTemporarySuffixLength = 6;  // the XXXXXX that mkostemp fills in

// Whether `name` is a temporary of `create_key` for the key file `key_name`.
bool is_key_temporary(std::string_view name, std::string_view key_name) {
  const std::string prefix = fmt::format(".{}{}", key_name, kTemporaryMark);
  return name.starts_with(prefix) && name.size() == prefix.size() + kTemporarySuffixLength;
}

// Removes the temporaries that a key creation killed half-way left beside the key. Only once a key is in
// place: a process creating one at this moment then finds the key there when its own link fails.
void remove_key_temporaries(const std::filesystem::path& key_path) {
  std::size_t removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(key_path.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (is_key_temporary(it->path().filename().string(), key_path.filename().string()) &&
        std::filesystem::is_regular_file(it->symlink_status(ignored)) && std::filesystem::remove(it->path(), ignored)) {
      ++removed;
    }
  }
  if (removed > 0) {
    log::info(kTarget, "[data_protection] removed {} temporary key files left by an interrupted key creation", removed);
  }
}

// Writes a new key to a temporary file and links it into place, so that the key file is never seen
// half-written, and two processes that create one at once agree on the first.
std::expected<Key, std::string> create_key(const std::filesystem::path& path) {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return std::unexpected(std::string("no random bytes for the protection key"));
  }
  std::string temporary =
      (path.parent_path() / fmt::format(".{}{}XXXXXX", path.filename().string(), kTemporaryMark)).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot create the protection key: {}", std::strerror(errno)));
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  const int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(fmt::format("cannot write the protection key: {}", std::strerror(write_errno)));
  }
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temporary.c_str());
  if (linked != 0) {
    // ENOENT: another process made the key meanwhile and removed this temporary with the leftovers.
    if (link_errno != EEXIST && link_errno != ENOENT) {
      return std::unexpected(fmt::format("cannot create the protection key: {}", std::strerror(link_errno)));
    }
    auto theirs = read_key(path);
    if (theirs.state != KeyFile::State::Good) return std::unexpected(theirs.problem);
    return theirs.key;
  }
  if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return key;
}

std::expected<Key, std::string> existing_or_new_key(const std::filesystem::path& folder) {
  const auto path = folder / kKeyFileName;
  auto existing = read_key(path);
  switch (existing.state) {
    case KeyFile::State::Good: return existing.key;
    case KeyFile::State::Unreadable: return std::unexpected(existing.problem);
    case KeyFile::State::WrongSize: move_damaged_key_aside(path, existing); break;
    case KeyFile::State::Missing: break;
  }

  std::error_code error;
  std::filesystem::create_directories(folder, error);
  ::chmod(folder.c_str(), 0700);
  return create_key(path);
}

// The user's key, created on first use. Once per process (and key folder) with a key in place, what an
// interrupted creation left beside it is removed.
std::expected<Key, std::string> user_key() {
  static std::mutex lock;
  // Never destroyed: a thread still sealing while the process ends must not find it gone.
  static auto* const tidied = new std::filesystem::path();
  const std::scoped_lock guard(lock);
  const auto folder = host().known_folder(KnownFolder::UserKeys);
  if (!folder) return std::unexpected(folder.error());
  auto key = existing_or_new_key(*folder);
  if (key && *tidied != *folder) {
    remove_key_temporaries(*folder / kKeyFileName);
    *tidied = *folder;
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

std::expected<std::string, UnprotectFailure> unprotect(std::string_view sealed) {
  if (!sealed.starts_with(kMagic)) return std::unexpected(UnprotectFailure{false, "not a sealed value"});
  if (sealed.size() < kMagic.size() + kNonceBytes + kTagBytes) {
    return std::unexpected(UnprotectFailure{true, "the sealed value is cut short"});
  }
  const auto key = user_key();
  if (!key) return std::unexpected(UnprotectFailure{true, key.error()});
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
  if (!ok) return std::unexpected(UnprotectFailure{true, "the sealed value does not open for this user"});
  return plain;
}

}  // namespace quillfen::platform::linux_host
