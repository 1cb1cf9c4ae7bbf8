// The offline exchange's texts, built and read here with OpenSSL and nlohmann alone, so that the
// tests judge the server's request texts and file reading independently of its own code.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

// Standard base64 with padding, on one line, or broken into lines of `line_length` characters
// each ending in "\n" when it is not 0.
std::string EncodeBase64(std::string_view bytes, std::size_t line_length = 0);
// Strict standard base64 (no line breaks); nothing when it is not.
std::optional<std::string> DecodeBase64(std::string_view text);
// Base64 of HMAC-SHA-256 of `data` under `key`.
std::string HmacSha256Base64(std::string_view key, std::string_view data);

// The JSON object inside a request text (ordered as written); a discarded value when the text is
// not base64 of JSON.
nlohmann::ordered_json DecodeRequestText(std::string_view text);
// The signature a request object must carry: HMAC-SHA-256 under `signing_key` over "ardentis",
// "date: " and its date, its licence key, its device identifier and its API key (or OAuth client
// identifier), one per line.
std::string ExpectedSignature(const nlohmann::ordered_json& request, std::string_view signing_key);
// "Tue, 10 Jun 2025 12:03:07 UTC" for `seconds` since the epoch.
std::string RequestDate(std::int64_t seconds);

// A file as the service writes it: base64 of the JSON text of `content` (in lines as EncodeBase64
// writes them when `line_length` is not 0).
std::string File(const nlohmann::json& content, std::size_t line_length = 0);
// A bundle's activation file: its entries under "licenses".
std::string BundleFile(const nlohmann::json& entries);
// The keys of a JSON object, in the order written.
std::vector<std::string> KeysOf(const nlohmann::ordered_json& object);

// An activation file's entry for one licence: the service's activation answer with the members
// the service adds to its files.
nlohmann::json LicenseFileEntry(std::int64_t id, const std::string& product,
                                const std::string& key);
// A consumption licence's entry with one consumption feature "f1" (limit 50) and a licence limit
// of `max_consumptions`.
nlohmann::json ConsumptionFileEntry(std::int64_t id, const std::string& product,
                                    const std::string& key, std::int64_t max_consumptions = 100);
// An update file's entry: the check answer of the licence (the same members at the top level,
// the installation file given by its address, the outer active and enabled state).
nlohmann::json UpdateFileEntry(nlohmann::json entry);

}  // namespace quorvel::testing
