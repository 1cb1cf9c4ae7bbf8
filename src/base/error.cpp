/*
 * Builds error values as handles to a reference-counted record, so copying an error copies a
 * pointer and several errors can share one chain of causes. The constructors fill the record, and
 * WithStack changes it later by swapping in a new one. Code lookups and the JSON form walk the
 * chain from the outermost error inward. The named factories at the end tie fixed statuses and
 * codes to the structured constructor.
 */
#include "base/error.h"

namespace quorvel {

Error::Error(int status, std::string_view code, std::string message, nlohmann::json details,
             std::optional<Error> inner, std::string stack_trace)
    : data_(std::make_shared<Data>()) {
  data_->structured = true;
  data_->status = status;
  data_->code = std::string(code);
  data_->text = std::move(message);
  // Null or another non-object value becomes {}, so ToJson can leave details out by testing for
  // empty.
  data_->details = details.is_object() ? std::move(details) : nlohmann::json::object();
  if (inner) data_->inner = std::make_shared<const Error>(std::move(*inner));
  data_->stack_text = std::move(stack_trace);
}

Error::Error(std::string text, std::optional<Error> cause) : data_(std::make_shared<Data>()) {
  data_->text = std::move(text);
  data_->details = nlohmann::json::object();
  if (cause) data_->inner = std::make_shared<const Error>(std::move(*cause));
}

Error Error::Plain(std::string text) { return Error(std::move(text), std::nullopt); }

Error& Error::WithStack() {
  // Errors are shared after creation, so the stack is recorded on a fresh copy of the record.
  auto copy = std::make_shared<Data>(*data_);
  // A stack text given at construction takes precedence: nothing is captured over it, and
  // StackTraceText returns it first.
  if (copy->stack_text.empty()) copy->stack = StackTrace::Capture(2);
  // Other copies of this error keep the old record, without the new stack. Only the pointer to the
  // cause was copied, so the causes stay shared.
  data_ = std::move(copy);
  return *this;
}

std::string Error::StackTraceText() const {
  if (!data_->stack_text.empty()) return data_->stack_text;
  return data_->stack.ToString();
}

bool Error::Is(std::string_view code) const {
  for (const Error* e = this; e != nullptr; e = e->Inner()) {
    // A plain error has an empty code, so without the first test an empty `code` would match it.
    if (e->IsStructured() && e->Code() == code) return true;
  }
  return false;
}

const Error* Error::FindStructured() const {
  for (const Error* e = this; e != nullptr; e = e->Inner()) {
    if (e->IsStructured()) return e;
  }
  return nullptr;
}

nlohmann::ordered_json Error::ToJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!IsStructured()) return out;
  out["status"] = Status();
  out["code"] = Code();
  out["message"] = Text();
  // Details are held with sorted keys and come out in that order, while the members around them
  // keep the order of insertion.
  if (!Details().empty()) out["details"] = nlohmann::ordered_json::parse(Details().dump());
  // Recursion renders the whole run of structured causes. A plain cause gives an empty object and
  // ends it there.
  if (Inner() != nullptr) out["inner"] = Inner()->ToJson();
  std::string stack = StackTraceText();
  if (!stack.empty()) out["stacktrace"] = stack;
  return out;
}

namespace {
Error Standard(int status, std::string_view code, std::string message, std::optional<Error> inner,
               std::string stack_trace) {
  return Error(status, code, std::move(message), nullptr, std::move(inner), std::move(stack_trace));
}
}  // namespace

Error MissingToken(std::string message, std::optional<Error> inner, std::string stack_trace) {
  return Standard(400, codes::kMissingHeaders, std::move(message), std::move(inner),
                  std::move(stack_trace));
}
Error MalformedToken(std::string message, std::optional<Error> inner, std::string stack_trace) {
  return Standard(401, codes::kJwtTokenMalformed, std::move(message), std::move(inner),
                  std::move(stack_trace));
}
Error Forbidden(std::string message, std::optional<Error> inner, std::string stack_trace) {
  return Standard(403, codes::kPermissionDenied, std::move(message), std::move(inner),
                  std::move(stack_trace));
}
Error DatabaseError(std::string message, std::optional<Error> inner, std::string stack_trace) {
  return Standard(500, codes::kDatabaseError, std::move(message), std::move(inner),
                  std::move(stack_trace));
}
Error OpenFileFailed(const std::string& file_path, std::optional<Error> inner,
                     std::string stack_trace) {
  // The doubled braces make a list holding one key-value pair, which the JSON library reads as the
  // object {"file_path": ...}. The constructor would replace an array with {}.
  return Error(500, codes::kOpenFileFailed, Sprintf("failed to open file: %s", file_path),
               {{"file_path", file_path}}, std::move(inner), std::move(stack_trace));
}
Error VarNotFound(const std::string& name, std::string stack_trace) {
  return Error(400, codes::kDeviceVariableNotFound,
               Sprintf("device variable with provided name %s was not found", name), nullptr,
               std::nullopt, std::move(stack_trace));
}

Error TracedError(int status, std::string_view code, std::string message,
                  std::optional<Error> inner) {
  Error error(status, code, std::move(message), nullptr, std::move(inner));
  // No stack text was passed above, so this captures the current stack.
  error.WithStack();
  return error;
}

}  // namespace quorvel
