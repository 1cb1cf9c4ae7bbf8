// The one error value of the server. It is either a structured error (status, code, message,
// details, cause, stack trace), which clients see by its code, or a plain error (a text and an
// optional cause). Wrapping any error in a text gives a plain error whose cause it is.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/stack_trace.h"

namespace quorvel {

// The catalogue of codes that clients act on.
namespace codes {
inline constexpr std::string_view kMissingHeaders = "missing_headers";
inline constexpr std::string_view kJwtTokenMalformed = "jwt_token_malformed";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kInvalidCredentials = "invalid_credentials";
inline constexpr std::string_view kInternalServerError = "internal_server_error";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kAdminRemovalForbidden = "admin_removal_forbidden";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kDatabaseError = "database_error";
inline constexpr std::string_view kLicenseNotFound = "license_not_found";
inline constexpr std::string_view kUserNotFound = "user_not_found";
inline constexpr std::string_view kFloatingNotAvailable = "floating_not_available";
inline constexpr std::string_view kFeatureNotFloating = "feature_not_floating";
inline constexpr std::string_view kInvalidLicenseFeatureCode = "invalid_license_feature_code";
inline constexpr std::string_view kBorrowUntilNotValid = "borrow_until_not_valid";
inline constexpr std::string_view kLicenseBorrowNotAllowed = "license_borrow_not_allowed";
inline constexpr std::string_view kInvalidOperation = "invalid_operation";
inline constexpr std::string_view kFeatureNotFound = "feature_not_found";
inline constexpr std::string_view kFeatureNotConsumption = "feature_not_consumption";
inline constexpr std::string_view kFeatureNotEnoughConsumptions = "feature_not_enough_consumptions";
inline constexpr std::string_view kLicenseNotConsumption = "license_not_consumption";
inline constexpr std::string_view kLicenseNotEnoughConsumptions = "license_not_enough_consumptions";
inline constexpr std::string_view kNegativeConsumptionsNotAllowed =
    "negative_consumptions_not_allowed";
inline constexpr std::string_view kDeviceVariableNotFound = "device_variable_not_found";
inline constexpr std::string_view kEmptyDeviceVariable = "empty_device_variable";
inline constexpr std::string_view kMissingParameter = "missing_parameter";
inline constexpr std::string_view kInternalError = "internal_error";
inline constexpr std::string_view kLicenseManagerConfigurationError =
    "license_manager_configuration_error";
inline constexpr std::string_view kHardwareIdRetrievalFailed = "hardware_id_retrieval_failed";
inline constexpr std::string_view kOauthError = "oauth_error";
inline constexpr std::string_view kEmptyApiKey = "empty_api_key";
inline constexpr std::string_view kEmptyOauthClientId = "empty_oauth_client_id";
inline constexpr std::string_view kOfflineRequestMarshalFailed = "offline_request_marshal_failed";
inline constexpr std::string_view kEmptyBundle = "empty_bundle";
inline constexpr std::string_view kInvalidBundle = "invalid_bundle";
inline constexpr std::string_view kInvalidLicenseData = "invalid_license_data";
inline constexpr std::string_view kJsonUnmarshalFailed = "json_unmarshal_failed";
inline constexpr std::string_view kMissingEncryptionKey = "missing_encryption_key";
inline constexpr std::string_view kEncryptionFailed = "encryption_failed";
inline constexpr std::string_view kCiphertextDecodeFailed = "ciphertext_decode_failed";
inline constexpr std::string_view kDecryptionFailed = "decryption_failed";
inline constexpr std::string_view kSyncEnableFailed = "sync_enable_failed";
inline constexpr std::string_view kOpenFileFailed = "open_file_failed";
inline constexpr std::string_view kInvalidParameter = "invalid_parameter";
// Codes of answer bodies that are not structured errors.
inline constexpr std::string_view kMissingParameters = "missing_parameters";
inline constexpr std::string_view kUsernameTooLong = "username_too_long";
}  // namespace codes

class Error {
 public:
  // A structured error. `details` must be a JSON object or null.
  Error(int status, std::string_view code, std::string message, nlohmann::json details = nullptr,
        std::optional<Error> inner = std::nullopt, std::string stack_trace = {});

  // A plain error: only a text.
  static Error Plain(std::string text);
  // A plain error whose cause is `cause` and whose text is `format` filled with the arguments and,
  // for the final `%w`, the cause's text: Wrap(cause, "open log file %q: %w", path).
  template <typename... Args>
  static Error Wrap(const Error& cause, std::string_view format, const Args&... args) {
    return Error(Sprintf(format, args..., cause), cause);
  }

  // Records the current call stack (the errors of storage, core and the licensing-service code do).
  Error& WithStack();

  bool IsStructured() const { return data_->structured; }
  // The error's text: the message of a structured error, the text of a plain one.
  const std::string& Text() const { return data_->text; }
  int Status() const { return data_->status; }
  const std::string& Code() const { return data_->code; }
  const nlohmann::json& Details() const { return data_->details; }
  const Error* Inner() const { return data_->inner.get(); }
  std::string StackTraceText() const;

  // True when this error or any error in its chain of causes is structured with that code.
  bool Is(std::string_view code) const;
  // The nearest structured error in this error's chain of causes, this one included.
  const Error* FindStructured() const;

  // The record's JSON form, keys in field order; empty members are left out.
  nlohmann::ordered_json ToJson() const;

 private:
  struct Data {
    bool structured = false;
    int status = 0;
    std::string code;
    std::string text;
    nlohmann::json details;
    std::shared_ptr<const Error> inner;
    std::string stack_text;
    StackTrace stack;
  };

  Error(std::string text, std::optional<Error> cause);

  std::shared_ptr<Data> data_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// A structured error that records the call stack where it is made: the errors of storage, core and
// the licensing-service code are made with it.
Error TracedError(int status, std::string_view code, std::string message,
                  std::optional<Error> inner = std::nullopt);

// The standard constructors.
Error MissingToken(std::string message, std::optional<Error> inner = std::nullopt,
                   std::string stack_trace = {});
Error MalformedToken(std::string message, std::optional<Error> inner = std::nullopt,
                     std::string stack_trace = {});
Error Forbidden(std::string message, std::optional<Error> inner = std::nullopt,
                std::string stack_trace = {});
Error DatabaseError(std::string message, std::optional<Error> inner = std::nullopt,
                    std::string stack_trace = {});
Error OpenFileFailed(const std::string& file_path, std::optional<Error> inner = std::nullopt,
                     std::string stack_trace = {});
Error VarNotFound(const std::string& name, std::string stack_trace = {});

}  // namespace quorvel
