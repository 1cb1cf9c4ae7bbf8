// The licensing service's answer bodies, read as the service client reads them (cloud::ParseAnswer,
// then the answer's record through the field-list codec) and, where the licence manager goes on,
// copied into a licence document that is then written and read back as the store does; the error
// answers of the service and of its OAuth requests, as the operator's envelope renders them. The
// first byte picks the answer, the rest is its body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cloud/client.h"
#include "fuzz_time.h"
#include "license/license_data.h"
#include "license/service_records.h"

namespace {

using quorvel::license::LicenseData;

// A document the server wrote must read back: it is what the store keeps.
void CheckStored(const LicenseData& data) {
  const std::string text = quorvel::license::MarshalLicenseData(data);
  if (auto read = quorvel::license::UnmarshalLicenseData(text); !read) {
    std::fprintf(stderr, "a written document does not read back: %s\n",
                 read.error().Text().c_str());
    std::abort();
  }
}

// An error from the service reaches the operator as the envelope: a status HTTP allows, and JSON
// that reads back.
void CheckEnvelope(const quorvel::Error& error) {
  if (error.Status() < 0 || error.Status() > 599) {
    std::fprintf(stderr, "an answer's error has the status %d\n", error.Status());
    std::abort();
  }
  const std::string text = error.ToJson().dump();
  if (nlohmann::json::parse(text, nullptr, false).is_discarded()) {
    std::fprintf(stderr, "an answer's error renders as JSON that does not read back\n");
    std::abort();
  }
}

template <typename Record>
std::optional<Record> Decode(std::string_view body) {
  auto parsed = quorvel::cloud::ParseAnswer(body);
  if (!parsed) return std::nullopt;
  Record record{};
  if (auto read = quorvel::license::FromJson(*parsed, record); !read) return std::nullopt;
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const quorvel::Time now = quorvel::fuzz::FixedTime();
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0:  // activate_license
      if (auto answer = Decode<quorvel::license::ActivationResponse>(body)) {
        LicenseData document;
        document.UpdateDataFromActivationResponse(*answer, now);
        CheckStored(document);
      }
      break;
    case 1:  // check_license
      if (auto answer = Decode<quorvel::license::CheckResponse>(body)) {
        LicenseData document;
        document.UpdateDataFromCheckResponse(*answer, now);
        CheckStored(document);
      }
      break;
    case 2:  // add_consumption
      (void)Decode<quorvel::license::ConsumptionResponse>(body);
      break;
    case 3:  // add_feature_consumption
      (void)Decode<quorvel::license::FeatureConsumptionResponse>(body);
      break;
    case 4:  // activate_bundle and check_bundle
      if (auto parsed = quorvel::cloud::ParseAnswer(body)) {
        auto entries = quorvel::license::ActivationResponseListFromJson(*parsed);
        if (!entries) break;
        for (const auto& entry : *entries) {
          LicenseData document;
          document.UpdateDataFromActivationResponse(entry, now);
          CheckStored(document);
        }
      }
      break;
    case 5:  // a licence document (as the store and the clients' answers hold it)
      if (auto document = quorvel::license::UnmarshalLicenseData(body)) CheckStored(*document);
      break;
    case 6:  // a licence answer as clients read it
      (void)quorvel::license::UnmarshalLicenseResponse(body);
      break;
    case 7:  // a failed answer of the service
      CheckEnvelope(quorvel::cloud::ServiceAnswerError(body));
      break;
    default:  // a failed OAuth request
      CheckEnvelope(quorvel::cloud::OAuthAnswerError(body));
      break;
  }
  return 0;
}
