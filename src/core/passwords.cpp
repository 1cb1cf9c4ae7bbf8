/*
 * Hashes and verifies operator passwords with libxcrypt's bcrypt while limiting how many
 * computations run at once. HashPassword and CheckPassword both refuse unsuitable input before any
 * costly work, then go through Crypt, which holds a slot of one process-wide gate for the whole
 * computation. The gate counts free slots under a mutex, and a slot goes back when its Pass is
 * destroyed.
 */
#include "core/passwords.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <memory>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"

namespace quorvel::core {
namespace {

// The prefix new hashes are written with, as the C string crypt_gensalt_rn takes.
constexpr const char* kWrittenPrefix = "$2a$";
// bcrypt salts are 16 random bytes.
constexpr std::size_t kSaltBytes = 16;

Error StorageFailed(Error cause) {
  return Error(500, codes::kInternalServerError, "password storage failed", nullptr,
               std::move(cause));
}

// The length test also turns away the empty string that Crypt gives on failure.
bool IsBcrypt(std::string_view hash) {
  return hash.size() == 60 &&
         (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

// crypt_rn of `phrase` under `setting`, through the bcrypt gate; the result is empty when
// libxcrypt refuses.
std::string Crypt(const std::string& phrase, const std::string& setting) {
  WorkGate::Pass pass = BcryptGate().Enter();
  // crypt_data takes tens of kilobytes, so it lives on the heap; a buffer per call lets threads
  // hash side by side.
  auto data = std::make_unique<crypt_data>();
  errno = 0;
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

WorkGate::Pass::~Pass() {
  // A moved-from Pass has no gate, so each slot is given back only once.
  if (gate_ == nullptr) return;
  {
    std::lock_guard lock(gate_->mutex_);
    ++gate_->free_;
  }
  gate_->freed_.notify_one();
}

WorkGate::Pass WorkGate::Enter() {
  std::unique_lock lock(mutex_);
  ++waiting_;
  // The condition is tested again after every wake-up, so a spurious one cannot push free_ below
  // zero.
  freed_.wait(lock, [&] { return free_ > 0; });
  --waiting_;
  --free_;
  return Pass(this);
}

int WorkGate::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

WorkGate& BcryptGate() {
  // Eight cores give 4 slots; one core, or an unknown count reported as 0, gives 0, which the
  // constructor raises to 1.
  static WorkGate gate(static_cast<int>(std::thread::hardware_concurrency() / 2));
  return gate;
}

Result<std::string> HashPassword(std::string_view password) {
  if (password.empty()) return Fail(Error::Plain("password cannot be empty"));
  if (password.size() > kMaxPasswordBytes) {
    return Fail(StorageFailed(Error::Plain("bcrypt: password length exceeds 72 bytes")));
  }
  if (password.find('\0') != std::string_view::npos) {
    // The C interface ends the password at the first NUL byte, which would silently shorten it.
    return Fail(StorageFailed(Error::Plain("bcrypt: password contains a NUL byte")));
  }
  auto random = crypto::RandomBytes(kSaltBytes);
  if (!random) return Fail(StorageFailed(random.error()));
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn(kWrittenPrefix, kBcryptCost, random->data(),
                       static_cast<int>(random->size()), setting.data(),
                       static_cast<int>(setting.size())) == nullptr) {
    return Fail(
        StorageFailed(Error::Plain("bcrypt: cannot make a salt: " + SystemErrorText(errno))));
  }
  std::string hash = Crypt(std::string(password), setting.data());
  if (!IsBcrypt(hash)) {
    return Fail(StorageFailed(Error::Plain("bcrypt: hashing failed: " + SystemErrorText(errno))));
  }
  return hash;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!IsBcrypt(hash) || password.size() > kMaxPasswordBytes ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  // The stored hash doubles as the setting: its prefix, cost and salt are reused, so hashes of
  // another cost still verify.
  std::string computed = Crypt(std::string(password), std::string(hash));
  // The sizes must agree first, because CRYPTO_memcmp reads hash.size() bytes from both sides.
  return computed.size() == hash.size() &&
         CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

}  // namespace quorvel::core
