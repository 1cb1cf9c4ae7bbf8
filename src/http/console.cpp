#include "http/console.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "http/console_files.h"

namespace quorvel::http {
namespace {

// Served in the console's place when the program was built without it.
constexpr std::string_view kStandInPage = R"(<!doctype html>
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

std::string_view EmbeddedFileNamed(std::string_view name) {
  for (const EmbeddedFile& file : ConsoleFiles()) {
    if (file.name == name) return file.content;
  }
  return {};
}

// The embedded asset folder, by name below "assets/".
const std::map<std::string, std::string_view, std::less<>>& Assets() {
  static const auto assets = [] {
    std::map<std::string, std::string_view, std::less<>> found;
    for (const EmbeddedFile& file : ConsoleFiles()) {
      if (file.name.starts_with("assets/")) {
        found.emplace(std::string(file.name.substr(7)), file.content);
      }
    }
    return found;
  }();
  return assets;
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

bool Compressible(std::string_view type) {
  return type.starts_with("text/") || type.starts_with("application/json") ||
         type.starts_with("image/svg");
}

// FNV-1a, 64 bits: a validator that stays the same for the same bytes across restarts.
std::string ContentTag(std::string_view content) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : content) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%016llx-%zx", static_cast<unsigned long long>(hash),
                content.size());
  return text;
}

// A gzip stream of `content`; empty when zlib fails.
std::string Gzip(std::string_view content) {
  z_stream stream{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's own.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return {};
  return out;
}

// One asset as served for one origin and base path: the substituted bytes, their compressed form
// and the validators of both.
struct Rendition {
  std::string body;
  std::string gzip;  // empty when not worth it or not compressible
  std::string type;
  std::string etag;
  std::string gzip_etag;
};

// The renditions made so far, most recently used first. Bounded: the Host header chooses the
// origin, so a client sending many names only pushes older entries out.
class RenditionCache {
 public:
  static constexpr std::size_t kMaxEntries = 32;

  std::shared_ptr<const Rendition> Find(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    }
    return nullptr;
  }

  void Keep(std::string key, std::shared_ptr<const Rendition> rendition) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.erase(it);
        break;
      }
    }
    entries_.emplace_front(std::move(key), std::move(rendition));
    if (entries_.size() > kMaxEntries) entries_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, std::shared_ptr<const Rendition>>> entries_;
};

RenditionCache& Cache() {
  static RenditionCache cache;
  return cache;
}

// `origin` is empty when the placeholders are kept: the file is the same for every origin.
std::shared_ptr<const Rendition> Render(std::string_view name, std::string_view content,
                                        Placeholders placeholders, const std::string& origin,
                                        const std::string& base_path) {
  bool replace = placeholders == Placeholders::kReplace;
  std::string key =
      std::string(replace ? "r\n" : "k\n") + std::string(name) + '\n' + origin + '\n' + base_path;
  if (auto found = Cache().Find(key)) return found;
  auto made = std::make_shared<Rendition>();
  made->body = std::string(content);
  if (replace) {
    made->body = ReplaceAll(std::move(made->body), "__API__", origin);
    made->body = ReplaceAll(std::move(made->body), "__BASE__", base_path);
    made->body = ReplaceAll(std::move(made->body), "__IS_LOCAL_SERVER__", "false");
  }
  made->type = ContentType(name, made->body);
  made->etag = "\"" + ContentTag(made->body) + "\"";
  if (Compressible(made->type) && made->body.size() > 256) {
    std::string packed = Gzip(made->body);
    if (packed.empty()) {
      log::Std(Sprintf("the file %s could not be compressed; it is served as it is", name));
    } else if (packed.size() < made->body.size()) {
      made->gzip = std::move(packed);
      made->gzip_etag = "\"" + ContentTag(made->body) + "-gz\"";
    }
  }
  Cache().Keep(std::move(key), made);
  return made;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  CaseInsensitiveLess less;
  return !less(a, b) && !less(b, a);
}

// True when an If-None-Match value names one of `tags` (weak comparison) or is "*".
bool NoneMatch(std::string_view header, std::initializer_list<std::string_view> tags) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = TrimSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    for (std::string_view tag : tags) {
      if (!tag.empty() && item == tag) return true;
    }
  }
  return false;
}

}  // namespace

std::string IndexPage(std::string_view base_path) {
  std::string_view page = EmbeddedFileNamed("index.html");
  if (page.empty()) page = kStandInPage;
  return ReplaceAll(std::string(page), "/__BASE__/", base_path);
}

bool AcceptsGzip(std::string_view accept_encoding) {
  std::optional<bool> gzip;
  bool any = false;
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    auto semicolon = item.find(';');
    std::string_view coding = TrimSpace(item.substr(0, semicolon));
    bool allowed = true;
    if (semicolon != std::string_view::npos) {
      std::string_view parameter = TrimSpace(item.substr(semicolon + 1));
      if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
          parameter[1] == '=') {
        std::string_view value = TrimSpace(parameter.substr(2));
        // q=0, q=0.0, q=0.000: refused; any other weight admits the coding.
        allowed =
            !(value.starts_with('0') && value.find_first_not_of("0.", 0) == std::string_view::npos);
      }
    }
    if (EqualsIgnoringCase(coding, "gzip") || EqualsIgnoringCase(coding, "x-gzip")) {
      gzip = allowed;
    } else if (coding == "*") {
      any = allowed;
    }
  }
  return gzip.value_or(any);
}

std::string ConsoleOrigin(std::string_view host) {
  if (host.empty() || host.size() > 255) return {};
  for (char c : host) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!plain) return {};
  }
  return "http://" + std::string(host);
}

void ServeEmbedded(Context& ctx, std::string_view name, std::string_view content,
                   Placeholders placeholders) {
  const Request& request = ctx.request();
  std::string origin = placeholders == Placeholders::kReplace
                           ? ConsoleOrigin(request.Header("Host"))
                           : std::string();
  auto rendition = Render(name, content, placeholders, origin, ctx.settings().base_path);
  bool gzip = !rendition->gzip.empty() && AcceptsGzip(request.Header("Accept-Encoding"));
  Response& response = ctx.response();
  response.SetHeader("Cache-Control", "no-cache");
  if (!rendition->gzip.empty()) response.SetHeader("Vary", "Accept-Encoding");
  const std::string& etag = gzip ? rendition->gzip_etag : rendition->etag;
  response.SetHeader("ETag", etag);
  if (NoneMatch(request.Header("If-None-Match"), {rendition->etag, rendition->gzip_etag})) {
    response.Empty(304);
    return;
  }
  if (gzip) {
    response.SetHeader("Content-Encoding", "gzip");
    response.Content(200, rendition->gzip, rendition->type);
  } else {
    response.Content(200, rendition->body, rendition->type);
  }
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
  ServeEmbedded(ctx, it->first, it->second, Placeholders::kReplace);
}

void ServeFavicon(Context& ctx) {
  std::string_view icon = EmbeddedFileNamed("favicon.png");
  if (icon.empty()) {
    ctx.response().Empty(404);
    return;
  }
  ServeEmbedded(ctx, "favicon.png", icon, Placeholders::kReplace);
}

}  // namespace quorvel::http
