// Access tokens as a client sends them (the Authorization header or the cookie), verified against
// a fixed signing key as the role check and the refresh route do. A fuzzed token hardly ever
// carries a valid signature, so each one with three segments is also verified once more with its
// signature made under the key (by each HMAC the server accepts): that takes its claims through
// the checks that follow the signature, the account lookup and the renewal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "core/tokens.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view kKey = "fuzz signing key";

// The accounts the seed tokens name: alice (id 1, an administrator) and bob (id 2, a user).
quorvel::storage::DBStorage Store(const quorvel::ClockPtr& clock) {
  quorvel::storage::DBStorage storage = quorvel::fuzz::MemoryStorage(clock);
  for (const char* name : {"alice", "bob"}) {
    quorvel::storage::User user;
    user.Username = name;
    user.Role = std::string_view(name) == "alice" ? "admin" : "user";
    // A stored hash is never checked here; the text only has to be stored.
    user.Password = "$2a$10$0000000000000000000000000000000000000000000000000000";
    if (auto created = storage.CreateUser(user); !created)
      quorvel::fuzz::FixtureFailed("creating an account", created.error());
  }
  return storage;
}

std::string Base64Url(std::string_view bytes) {
  std::string text = quorvel::crypto::Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quorvel::ClockPtr clock = quorvel::fuzz::MakeFixedClock();
  static const quorvel::core::Tokens tokens(Store(clock), clock, std::string(kKey));
  std::string_view token(reinterpret_cast<const char*>(data), size);
  (void)tokens.ValidateJWT(token, /*renew=*/false);

  if (std::ranges::count(token, '.') != 2) return 0;
  const std::string_view signed_part = token.substr(0, token.rfind('.'));
  for (auto hash : {quorvel::crypto::HmacHash::kSha256, quorvel::crypto::HmacHash::kSha384,
                    quorvel::crypto::HmacHash::kSha512}) {
    auto mac = quorvel::crypto::Hmac(hash, kKey, signed_part);
    if (!mac) continue;
    const std::string resigned = std::string(signed_part) + "." + Base64Url(*mac);
    (void)tokens.ValidateJWT(resigned, /*renew=*/true);
  }
  return 0;
}
