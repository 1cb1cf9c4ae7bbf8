/*
 * Builds and reads the texts of the offline exchange from small layers. The base64 helpers sit at
 * the bottom; the signature, request decoding and file functions go through them. The entry
 * builders work on JSON alone: they start from an activation answer and add, replace or remove
 * members, and their results are then passed to File or BundleFile to become text.
 */
#include "support/offline_texts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <stdexcept>

#include "support/fake_service.h"

namespace quorvel::testing {

std::string EncodeBase64(std::string_view bytes, std::size_t line_length) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 5 bytes need 8 + 1 = 9. The returned count leaves the NUL out, so the
  // resize below drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  if (line_length == 0) return out;
  std::string lines;
  // The last line may be shorter and still ends in a newline: 8 characters at a length of 5 give
  // lines of 5 and 3.
  for (std::size_t i = 0; i < out.size(); i += line_length)
    lines += out.substr(i, line_length) + "\n";
  return lines;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(written);
  // "TQ==" decodes to 3 bytes, of which the last 2 stand for padding, leaving "M".
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

std::string HmacSha256Base64(std::string_view key, std::string_view data) {
  // Large enough for any digest OpenSSL offers; SHA-256 fills 32 bytes, which become 44 base64
  // characters.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &mac_size) == nullptr)
    throw std::runtime_error("HMAC-SHA256 failed");
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(mac), mac_size));
}

nlohmann::ordered_json DecodeRequestText(std::string_view text) {
  auto bytes = DecodeBase64(text);
  // The same discarded value that parse returns for bad JSON, so callers need one is_discarded
  // check for both failures.
  if (!bytes) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  return nlohmann::ordered_json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
}

std::string ExpectedSignature(const nlohmann::ordered_json& request, std::string_view signing_key) {
  // The API key wins when both members are present. The request must be a JSON object: value()
  // throws on anything else, including a discarded value.
  const std::string credential = request.contains("api_key")
                                     ? request.at("api_key").get<std::string>()
                                     : request.value("client_id", std::string());
  // A missing member counts as an empty string but keeps its line, and no newline follows the
  // credential.
  const std::string text = "ardentis\ndate: " + request.value("date", std::string()) + "\n" +
                           request.value("license_key", std::string()) + "\n" +
                           request.value("hardware_id", std::string()) + "\n" + credential;
  return HmacSha256Base64(signing_key, text);
}

std::string RequestDate(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // UTC whatever TZ says, so a test that changes the local zone gets the same text. 0 gives "Thu,
  // 01 Jan 1970 00:00:00 UTC".
  gmtime_r(&t, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S UTC", &utc);
  return text;
}

std::string File(const nlohmann::json& content, std::size_t line_length) {
  // dump() without an indent writes compact JSON, and nlohmann::json sorts its keys, so equal
  // content gives equal text however it was built.
  return EncodeBase64(content.dump(), line_length);
}

std::string BundleFile(const nlohmann::json& entries) {
  return File(nlohmann::json{{"licenses", entries}});
}

std::vector<std::string> KeysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  // Relies on ordered_json keeping insertion order; a plain json would yield sorted keys.
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

nlohmann::json LicenseFileEntry(std::int64_t id, const std::string& product,
                                const std::string& key) {
  nlohmann::json entry = ActivationAnswer(id, product, key);
  entry["user_name"] = "";
  entry["request_id"] = "6f1c7d2e-1b7a-4c1e-9a55-0d6b1f8e2a10";
  entry["request"] = "activation";
  entry["hardware_id"] = "device of the offline site";
  entry["date"] = "Wed Dec 16 2026 09:00:00 GMT+0000";
  return entry;
}

nlohmann::json ConsumptionFileEntry(std::int64_t id, const std::string& product,
                                    const std::string& key, std::int64_t max_consumptions) {
  // Only the four members named below come from the consumption answer; the rest stays as in an
  // ordinary licence entry.
  nlohmann::json entry = LicenseFileEntry(id, product, key);
  const nlohmann::json consumption = ConsumptionAnswer(id, product, key, max_consumptions);
  for (const char* member :
       {"license_type", "max_consumptions", "total_consumptions", "product_features"})
    entry[member] = consumption[member];
  return entry;
}

nlohmann::json UpdateFileEntry(nlohmann::json entry) {
  // The entry was taken by value, so the caller's copy keeps these members. Erasing a key that is
  // absent does nothing.
  for (const char* key : {"user_name", "request_id", "request"}) entry.erase(key);
  entry["installation_file"] = "";
  entry["license_enabled"] = true;
  return entry;
}

}  // namespace quorvel::testing
