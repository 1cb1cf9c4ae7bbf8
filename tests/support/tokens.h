// Access tokens made and read without the server's own token code, so that tests can check what
// the server issues and hand it tokens it must refuse: base64url is written out here and the
// HMAC comes straight from OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::testing {

inline constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// base64url without padding.
inline std::string Base64Url(std::string_view bytes) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kBase64UrlAlphabet[(bits >> count) & 0x3F]);
    }
  }
  if (count > 0) out.push_back(kBase64UrlAlphabet[(bits << (6 - count)) & 0x3F]);
  return out;
}

// The bytes of a base64url text without padding; nothing for padding, a character from outside the
// alphabet or a text that no encoder writes (an impossible length, unused bits that are not zero).
inline std::optional<std::string> FromBase64Url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    std::size_t value = kBase64UrlAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

inline std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // An empty key still needs a valid pointer.
  const char* key_bytes = key.empty() ? "" : key.data();
  if (HMAC(md, key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &size) == nullptr) {
    throw std::runtime_error("HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

// {"alg":"<alg>","typ":"JWT"}
inline std::string JwtHeader(std::string_view alg) {
  return std::string(R"({"alg":")") + std::string(alg) + R"(","typ":"JWT"})";
}

// A compact token of exactly these header and claims texts, signed with HMAC under `key`.
inline std::string MakeToken(std::string_view header_json, std::string_view claims_json,
                             std::string_view key, const EVP_MD* md = EVP_sha256()) {
  std::string signing_input = Base64Url(header_json) + "." + Base64Url(claims_json);
  return signing_input + "." + Base64Url(Hmac(md, key, signing_input));
}

// An unsigned token: algorithm none, empty signature.
inline std::string NoneToken(std::string_view claims_json) {
  return Base64Url(JwtHeader("none")) + "." + Base64Url(claims_json) + ".";
}

struct DecodedToken {
  std::string header;         // JSON text
  std::string claims;         // JSON text
  std::string signature;      // raw bytes
  std::string signing_input;  // the first two segments as they stand, with their "."
};

// The three segments of a compact token; nothing unless there are exactly three and each is
// base64url without padding.
inline std::optional<DecodedToken> DecodeToken(std::string_view token) {
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto header = FromBase64Url(token.substr(0, first));
  auto claims = FromBase64Url(token.substr(first + 1, second - first - 1));
  auto signature = FromBase64Url(token.substr(second + 1));
  if (!header || !claims || !signature) return std::nullopt;
  return DecodedToken{*header, *claims, *signature, std::string(token.substr(0, second))};
}

// True when `token` is well formed and its signature is the HMAC of its first two segments.
inline bool SignedWith(std::string_view token, std::string_view key,
                       const EVP_MD* md = EVP_sha256()) {
  auto decoded = DecodeToken(token);
  return decoded && decoded->signature == Hmac(md, key, decoded->signing_input);
}

}  // namespace quorvel::testing
