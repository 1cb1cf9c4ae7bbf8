#include "http/console.h"

#include <map>

namespace quorvel::http {
namespace {

constexpr std::string_view kIndexPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<link rel="icon" type="image/png" href="/__BASE__/favicon.png">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Quorvel</title>
</head>
<body>
<div id="root"><p>Quorvel is running. The API is served under <code>/__BASE__/api/v5/</code>.</p></div>
</body>
</html>
)";

// The embedded asset folder; the console's script and stylesheet join it when the console is built.
const std::map<std::string, std::string, std::less<>>& Assets() {
  static const std::map<std::string, std::string, std::less<>> assets;
  return assets;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string ContentType(std::string_view name, std::string_view content) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    if (auto it = kTypes.find(name.substr(dot)); it != kTypes.end()) return it->second;
  }
  if (content.starts_with("\x89PNG")) return "image/png";
  if (content.starts_with("<")) return "text/html; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::string IndexPage(std::string_view base_path) {
  return ReplaceAll(std::string(kIndexPage), "/__BASE__/", base_path);
}

void Homepage(Context& ctx) {
  ctx.response().Content(200, IndexPage(ctx.settings().base_path), "text/html");
}

void ServeAsset(Context& ctx) {
  std::string name = ctx.Param("filepath");
  if (name.starts_with('/')) name.erase(0, 1);
  auto it = name.empty() ? Assets().end() : Assets().find(name);
  if (it == Assets().end()) {
    ctx.response().Empty(404);
    return;
  }
  std::string content = ReplaceAll(it->second, "__API__", "http://" + ctx.request().Header("Host"));
  content = ReplaceAll(std::move(content), "__BASE__", ctx.settings().base_path);
  content = ReplaceAll(std::move(content), "__IS_LOCAL_SERVER__", "false");
  std::string type = ContentType(name, content);
  ctx.response().Content(200, std::move(content), std::move(type));
}

}  // namespace quorvel::http
