// An in-memory licensing service for the core tests: a factory of clients that answer what the
// test set up (JSON bodies read into the records as the real client reads them, or errors), record
// every call with the configuration it was made under, and run a test's hook during a call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "cloud/license_service.h"
#include "license/service_records.h"

namespace quorvel::testing {

// Lets core tests drive code that talks to the licensing service without a network. A test sets
// answers, refusals and hooks on the shared factory, and the code under test connects clients that
// all lead back to that same state. Each service method on a client packs its arguments into a
// ServiceCall and hands it to Serve, which logs it and picks the reply; Decode or List then turns
// a JSON body into records. The answers must be in place before the call that needs them, and the
// log can be read at any time.
struct ServiceCall {
  std::string Operation;  // "activate_license", "check_license", "add_consumption", ...
  std::string LicenseKey;
  cloud::LicenseClientConfiguration Config;  // what the client was connected with
  std::string Feature;
  std::int64_t Consumptions = 0;
  std::int64_t MaxOverages = 0;
  bool AllowOverages = false;
  std::vector<std::string> Events;
  bool Cancellable = false;  // connected with a run's own cancel flag
};

// Must be owned by a shared_ptr, as MakeMemoryService arranges: Connect calls shared_from_this,
// which throws std::bad_weak_ptr otherwise.
class MemoryLicenseService final : public cloud::LicenseServiceFactory,
                                   public std::enable_shared_from_this<MemoryLicenseService> {
 public:
  // The answer of `operation` for `key` ("" answers every key without an answer of its own): a
  // JSON body, or an error. Calls without an answer fail with license_not_found.
  void Answer(const std::string& operation, const std::string& key, nlohmann::json body) {
    std::lock_guard lock(mutex_);
    // Answer and Refuse write to the same map, so the later of the two for an operation and key
    // replaces the earlier. An answer isn't used up by a call; it stays until replaced.
    answers_[{operation, key}] = std::move(body);
  }
  void Refuse(const std::string& operation, const std::string& key, Error error) {
    std::lock_guard lock(mutex_);
    answers_[{operation, key}] = std::move(error);
  }
  // Runs during every call of `operation`, after it was recorded and before it is answered.
  void OnCall(const std::string& operation, std::function<void(const ServiceCall&)> hook) {
    std::lock_guard lock(mutex_);
    // An operation has one hook, and setting another replaces it. An empty function turns the hook
    // off, since Serve tests it before calling.
    hooks_[operation] = std::move(hook);
  }

  // Returns a copy taken under the lock, in the order the calls reached Serve, so later calls
  // don't change a list the test already holds.
  std::vector<ServiceCall> Calls(const std::string& operation = "") const {
    std::lock_guard lock(mutex_);
    std::vector<ServiceCall> out;
    for (const auto& call : calls_)
      if (operation.empty() || call.Operation == operation) out.push_back(call);
    return out;
  }

  std::unique_ptr<cloud::LicenseService> Connect(cloud::LicenseClientConfiguration config,
                                                 const std::atomic<bool>* cancel) const override {
    // Connect is const, but its clients must append to the call log, hence the cast. Only the
    // presence of the cancel flag is kept; its value is not read here.
    return std::make_unique<Client>(
        std::const_pointer_cast<MemoryLicenseService>(shared_from_this()), std::move(config),
        cancel != nullptr);
  }
  // Only reports a number: the client methods below call Serve once each, so one call on a client
  // makes one log entry.
  int RetryCount() const override { return 3; }

 private:
  using Reply = std::variant<nlohmann::json, Error>;

  // Records the call, runs its hook and gives the answer set up for it.
  Result<nlohmann::json> Serve(ServiceCall call) {
    // Both are copied out of the maps, so that they stay valid after the lock is released even if
    // another thread replaces them.
    std::function<void(const ServiceCall&)> hook;
    std::optional<Reply> reply;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      if (auto found = hooks_.find(call.Operation); found != hooks_.end()) hook = found->second;
      // The key's own answer is tried first, then the one under "". With check_license answers for
      // "K1" and "", a call for "K1" gets the first and a call for "K2" the second.
      for (const std::string& key : {call.LicenseKey, std::string()}) {
        if (auto found = answers_.find({call.Operation, key}); found != answers_.end()) {
          reply = found->second;
          break;
        }
      }
    }
    // Runs without the mutex, which isn't recursive, so a hook may call Answer, Refuse, Calls or
    // another client without deadlock. The reply is already chosen by now: an answer set in the
    // hook serves the next call, not this one.
    if (hook) hook(call);
    if (!reply) return Fail(Error(404, "license_not_found", "License not found."));
    if (auto* error = std::get_if<Error>(&*reply)) return Fail(*error);
    return std::get<nlohmann::json>(*reply);
  }

  template <typename T>
  static Result<T> Decode(Result<nlohmann::json> body) {
    // A refusal passes through unchanged. A body that FromJson rejects also comes back as a failed
    // call, so a mistake in a test's JSON shows up as an error from the client.
    if (!body) return Fail(body.error());
    T record{};
    if (auto read = license::FromJson(*body, record); !read) return Fail(read.error());
    return record;
  }

  class Client final : public cloud::LicenseService {
   public:
    Client(std::shared_ptr<MemoryLicenseService> service, cloud::LicenseClientConfiguration config,
           bool cancellable)
        : service_(std::move(service)), config_(std::move(config)), cancellable_(cancellable) {}

    Result<license::ActivationResponse> ActivateLicense(
        license::ActivationRequest request) override {
      return Decode<license::ActivationResponse>(
          service_->Serve(Call("activate_license", request.LicenseKey)));
    }
    Result<license::CheckResponse> CheckLicense(license::ActivationRequest request) override {
      auto answer = Decode<license::CheckResponse>(
          service_->Serve(Call("check_license", request.LicenseKey)));
      // Lets one answer serve several devices: a body without a hardware identifier is returned
      // with the one this client was connected with, while an identifier in the body is kept.
      if (answer && answer->HardwareId.empty()) answer->HardwareId = config_.HardwareId;
      return answer;
    }
    Result<void> DeactivateLicense(const std::string& license_key) override {
      // The body's content is ignored, but an answer must still be set: without one this fails
      // with license_not_found like the other operations.
      auto answer = service_->Serve(Call("deactivate_license", license_key));
      if (!answer) return Fail(answer.error());
      return {};
    }
    Result<license::ConsumptionResponse> AddConsumption(const std::string& license_key,
                                                        std::int64_t consumptions,
                                                        std::int64_t max_overages,
                                                        bool allow_overages,
                                                        std::vector<std::string> events) override {
      ServiceCall call = Call("add_consumption", license_key);
      call.Consumptions = consumptions;
      call.MaxOverages = max_overages;
      call.AllowOverages = allow_overages;
      call.Events = std::move(events);
      return Decode<license::ConsumptionResponse>(service_->Serve(std::move(call)));
    }
    Result<license::FeatureConsumptionResponse> AddFeatureConsumption(
        const std::string& license_key, const std::string& feature, std::int64_t consumptions,
        std::vector<std::string> events) override {
      ServiceCall call = Call("add_feature_consumption", license_key);
      // The feature is only recorded. Answers are looked up by operation and licence key, so two
      // features of one licence get the same answer unless a hook changes it between calls.
      call.Feature = feature;
      call.Consumptions = consumptions;
      call.Events = std::move(events);
      return Decode<license::FeatureConsumptionResponse>(service_->Serve(std::move(call)));
    }
    Result<std::vector<license::ActivationResponse>> ActivateBundle(
        license::ActivationRequest request) override {
      return List(service_->Serve(Call("activate_bundle", request.LicenseKey)));
    }
    Result<std::vector<license::ActivationResponse>> CheckBundle(
        license::ActivationRequest request) override {
      return List(service_->Serve(Call("check_bundle", request.LicenseKey)));
    }
    Result<void> DeactivateBundle(const std::string& license_key) override {
      auto answer = service_->Serve(Call("deactivate_bundle", license_key));
      if (!answer) return Fail(answer.error());
      return {};
    }
    const cloud::LicenseClientConfiguration& Configuration() const override { return config_; }

   private:
    // Fills what the operations have in common; the consumption members keep their defaults unless
    // the caller sets them.
    ServiceCall Call(std::string operation, const std::string& key) const {
      ServiceCall call;
      call.Operation = std::move(operation);
      call.LicenseKey = key;
      call.Config = config_;
      call.Cancellable = cancellable_;
      return call;
    }
    static Result<std::vector<license::ActivationResponse>> List(Result<nlohmann::json> body) {
      if (!body) return Fail(body.error());
      return license::ActivationResponseListFromJson(*body);
    }

    // Keeps the factory's state alive for as long as a client exists, even if the test has dropped
    // its own pointer.
    std::shared_ptr<MemoryLicenseService> service_;
    cloud::LicenseClientConfiguration config_;
    bool cancellable_;
  };

  // Guards the three containers below, as clients may be used from several threads; mutable so
  // that the const Calls can lock it.
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Reply> answers_;
  std::map<std::string, std::function<void(const ServiceCall&)>> hooks_;
  std::vector<ServiceCall> calls_;
};

inline std::shared_ptr<MemoryLicenseService> MakeMemoryService() {
  return std::make_shared<MemoryLicenseService>();
}

}  // namespace quorvel::testing
