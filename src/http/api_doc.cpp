#include "http/api_doc.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "http/api_doc_files.h"
#include "http/console.h"

namespace quorvel::http {
namespace {

// The template's name among the embedded files; it is never served as it is.
constexpr std::string_view kDocument = "doc.json";

std::string_view ApiDocFileNamed(std::string_view name) {
  for (const EmbeddedFile& file : ApiDocFiles()) {
    if (file.name == name) return file.content;
  }
  return {};
}

// `text` as the inside of a JSON string: quotes, backslashes and control characters escaped.
std::string JsonStringContent(const std::string& text) {
  std::string quoted =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// The filled document for one prefix, made once: the prefix is fixed while a server runs.
Result<std::string> DocumentFor(const std::string& prefix) {
  static std::mutex mutex;
  static std::map<std::string, std::string, std::less<>> documents;
  std::lock_guard lock(mutex);
  if (auto it = documents.find(prefix); it != documents.end()) return it->second;
  auto filled = FillApiDoc(ApiDocTemplate(), ApiDocInfo(prefix));
  if (!filled) return filled;
  return documents.emplace(prefix, std::move(*filled)).first->second;
}

void AnswerNotFound(Context& ctx) {
  ctx.response().Content(404, "Not Found", "text/plain; charset=utf-8");
}

}  // namespace

SwaggerInfo ApiDocInfo(std::string_view prefix) {
  SwaggerInfo info;
  info.BasePath = std::string(prefix);
  return info;
}

Result<std::string> FillApiDoc(std::string_view template_text, const SwaggerInfo& info) {
  std::string text(template_text);
  text = ReplaceAll(std::move(text), "{{ marshal .Schemes }}", nlohmann::json(info.Schemes).dump());
  text =
      ReplaceAll(std::move(text), "{{escape .Description}}", JsonStringContent(info.Description));
  text = ReplaceAll(std::move(text), "{{.Title}}", JsonStringContent(info.Title));
  text = ReplaceAll(std::move(text), "{{.Version}}", JsonStringContent(info.Version));
  text = ReplaceAll(std::move(text), "{{.Host}}", JsonStringContent(info.Host));
  text = ReplaceAll(std::move(text), "{{.BasePath}}", JsonStringContent(info.BasePath));
  auto document = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) {
    return Fail(Error::Plain("the API document's template does not fill to a JSON object"));
  }
  // Swagger 2.0 admits neither an empty host nor an empty base path; without them the document
  // means the same: the host that served it, the routes directly under it.
  if (info.Host.empty()) document.erase("host");
  if (info.BasePath.empty()) document.erase("basePath");
  return document.dump(2);
}

std::string_view ApiDocTemplate() { return ApiDocFileNamed(kDocument); }

void ServeApiDoc(Context& ctx) {
  std::string any = ctx.Param("any");
  std::string_view rest = any;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) {
    // Relative to prefix + "/swagger/", whatever the prefix holds.
    ctx.response().SetHeader("Location", "index.html");
    ctx.response().Empty(301);
    return;
  }
  std::string_view name;
  while (true) {
    auto slash = rest.find('/');
    name = rest.substr(0, slash);
    if (name == "." || name == "..") return AnswerNotFound(ctx);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (name == kDocument) {
    auto document = DocumentFor(ctx.settings().prefix);
    if (!document) {
      log::Std("the API document could not be served: " + document.error().Text());
      ctx.response().Empty(500);
      return;
    }
    // The served files are kept by name and base path, and the document depends on nothing else.
    ServeEmbedded(ctx, "swagger/doc.json", *document, Placeholders::kKeep);
    return;
  }
  std::string_view content = ApiDocFileNamed(name);
  if (content.empty()) return AnswerNotFound(ctx);
  ServeEmbedded(ctx, "swagger/" + std::string(name), content, Placeholders::kKeep);
}

}  // namespace quorvel::http
