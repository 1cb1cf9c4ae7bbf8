/*
 * Turns each licensing operation into one HTTP exchange: the request is stamped with the
 * configured product code and hardware id, written as JSON, sent by the transport client and its
 * answer read back into a record. A transport or service error passes to the caller as it came,
 * while a successful answer that cannot be read becomes a single fixed error and a log entry. The
 * factory at the top builds such clients, giving each its own copy of the transport settings.
 */
#include "cloud/license_client.h"

#include <utility>

#include "base/log.h"

namespace quorvel::cloud {
namespace {

// A successful answer whose body is not the record: the operator and the caller get what a
// failed answer that cannot be read gives ("unable to unmarshal JSON", a refusal of the service
// rather than a fault of this server), and the log says what was wrong with it.
Error UnreadableAnswer(const Error& reason) {
  log::Error(Error::Wrap(reason, "unreadable answer of the licensing service: %w"),
             "Licensing Service");
  return Error(0, "", "unable to unmarshal JSON");
}

// An answer body read into its record.
template <typename T>
Result<T> Decode(const HttpResponse& response) {
  auto parsed = ParseAnswer(response.Body);
  if (!parsed) return Fail(UnreadableAnswer(parsed.error()));
  // Value-initialised, so plain numbers and flags start at zero even when the reader leaves a
  // field unset.
  T record{};
  if (auto read = license::FromJson(*parsed, record); !read) {
    return Fail(UnreadableAnswer(read.error()));
  }
  return record;
}

// The list reader returns its own result instead of filling a record passed to it, so Decode does
// not fit. Both treat an unreadable body alike.
Result<std::vector<license::ActivationResponse>> DecodeList(const HttpResponse& response) {
  auto parsed = ParseAnswer(response.Body);
  if (!parsed) return Fail(UnreadableAnswer(parsed.error()));
  auto list = license::ActivationResponseListFromJson(*parsed);
  if (!list) return Fail(UnreadableAnswer(list.error()));
  return list;
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order written here.
// config_ must stay declared before client_, because client_ is built from *config_.
LicenseClient::LicenseClient(LicenseClientConfiguration config, ClockPtr clock,
                             TransportOptions options)
    : config_(std::make_unique<LicenseClientConfiguration>(std::move(config))),
      client_(*config_, std::move(clock), std::move(options)) {}

std::unique_ptr<LicenseService> CurlLicenseServiceFactory::Connect(
    LicenseClientConfiguration config, const std::atomic<bool>* cancel) const {
  // Works on a copy because the factory is const and its settings serve later clients too. A
  // non-null cancel flag replaces the factory's flag for this client alone; null keeps the
  // factory's. The flag is held by pointer and must outlive the client.
  TransportOptions transport = transport_;
  if (cancel != nullptr) transport.Cancel = cancel;
  return std::make_unique<LicenseClient>(std::move(config), clock_, std::move(transport));
}

// Overwrites whatever product and hardware id the caller set, so a request names the identity this
// client was configured with. Callers pass their requests by value, which leaves their own records
// unchanged.
void LicenseClient::Stamp(license::LicenseRequest& request) const {
  request.Product = config_->ProductCode;
  request.HardwareId = config_->HardwareId;
}

Result<license::ActivationResponse> LicenseClient::ActivateLicense(
    license::ActivationRequest request) {
  Stamp(request);
  auto answer = client_.Post("activate_license", license::ToJson(request));
  if (!answer) return Fail(answer.error());
  return Decode<license::ActivationResponse>(*answer);
}

Result<license::CheckResponse> LicenseClient::CheckLicense(license::ActivationRequest request) {
  Stamp(request);
  auto answer = client_.Get("check_license", license::ToJson(request));
  if (!answer) return Fail(answer.error());
  auto decoded = Decode<license::CheckResponse>(*answer);
  // An answer that omits the hardware id gets the configured one, which is also the id the request
  // carried.
  if (decoded && decoded->HardwareId.empty()) decoded->HardwareId = config_->HardwareId;
  return decoded;
}

// Success depends on the exchange alone: the body is not read, so an empty or unexpected one does
// not fail the deactivation.
Result<void> LicenseClient::DeactivateLicense(const std::string& license_key) {
  license::LicenseRequest request;
  request.LicenseKey = license_key;
  Stamp(request);
  auto answer = client_.Post("deactivate_license", license::ToJson(request));
  if (!answer) return Fail(answer.error());
  return {};
}

Result<license::ConsumptionResponse> LicenseClient::AddConsumption(
    const std::string& license_key, std::int64_t consumptions, std::int64_t max_overages,
    bool allow_overages, std::vector<std::string> events) {
  license::ConsumptionRequest request;
  request.LicenseKey = license_key;
  request.Consumptions = consumptions;
  request.MaxOverages = max_overages;
  request.AllowOverages = allow_overages;
  request.Event = std::move(events);
  Stamp(request);
  auto answer = client_.Post("add_consumption", license::ToJson(request));
  if (!answer) return Fail(answer.error());
  return Decode<license::ConsumptionResponse>(*answer);
}

Result<license::FeatureConsumptionResponse> LicenseClient::AddFeatureConsumption(
    const std::string& license_key, const std::string& feature, std::int64_t consumptions,
    std::vector<std::string> events) {
  license::FeatureConsumptionRequest request;
  request.LicenseKey = license_key;
  request.Feature = feature;
  request.Consumptions = consumptions;
  request.Event = std::move(events);
  Stamp(request);
  auto answer = client_.Post("add_feature_consumption", license::ToJson(request));
  if (!answer) return Fail(answer.error());
  return Decode<license::FeatureConsumptionResponse>(*answer);
}

Result<std::vector<license::ActivationResponse>> LicenseClient::ActivateBundle(
    license::ActivationRequest request) {
  Stamp(request);
  auto answer = client_.Post("activate_bundle", license::ToJson(request));
  if (!answer) return Fail(answer.error());
  return DecodeList(*answer);
}

// Sent with GET like CheckLicense, so the record travels in the query string; the activating and
// reporting operations use POST.
Result<std::vector<license::ActivationResponse>> LicenseClient::CheckBundle(
    license::ActivationRequest request) {
  Stamp(request);
  auto answer = client_.Get("check_bundle", license::ToJson(request));
  if (!answer) return Fail(answer.error());
  return DecodeList(*answer);
}

Result<void> LicenseClient::DeactivateBundle(const std::string& license_key) {
  license::LicenseRequest request;
  request.LicenseKey = license_key;
  Stamp(request);
  auto answer = client_.Post("deactivate_bundle", license::ToJson(request));
  if (!answer) return Fail(answer.error());
  return {};
}

}  // namespace quorvel::cloud
