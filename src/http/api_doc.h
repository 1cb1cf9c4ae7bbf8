// The API documentation: a viewer page and the Swagger 2.0 document of the REST API, served under
// prefix + "/swagger/". The document is a template embedded in the program whose info block is
// filled at serving time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/context.h"

namespace quorvel::http {

// The variable fields of the document.
struct SwaggerInfo {
  std::string Version = "1.0";
  std::string Host;      // empty: the host that served the document
  std::string BasePath;  // the route prefix: "" or "/a/b"
  std::vector<std::string> Schemes;
  std::string Title = "Ardentis Quorvel v2";
  std::string Description = "API Server for Ardentis";
  std::string InstanceName = "swagger";
};

// The document's fields for a server whose routes are under `prefix`.
SwaggerInfo ApiDocInfo(std::string_view prefix);

// The template with its placeholders filled from `info`: "{{ marshal .Schemes }}" by the schemes as
// a JSON array, "{{escape .Description}}", "{{.Title}}", "{{.Version}}", "{{.Host}}" and
// "{{.BasePath}}" by their texts escaped for a JSON string. An empty host or base path is left out
// of the document: Swagger 2.0 admits neither empty, and the document means the same without them.
// Fails when the filled template is not a JSON object.
Result<std::string> FillApiDoc(std::string_view template_text, const SwaggerInfo& info);

// The embedded template.
std::string_view ApiDocTemplate();

// GET prefix + "/swagger/*any", by the last path segment: "index.html" the viewer page, "doc.json"
// the filled document, the viewer's script, stylesheet and icons as they are; 404 "Not Found" for
// any other name and for names with "." or ".." segments. A bare prefix + "/swagger/" is
// redirected to the viewer page.
void ServeApiDoc(Context& ctx);

}  // namespace quorvel::http
