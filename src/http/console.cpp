#include "http/console.h"

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;

// FNV-1a, 64 bits, continued from `hash`: a validator that stays the same for the same bytes
// across restarts.
std::uint64_t Fnv(std::string_view bytes, std::uint64_t hash = kFnvOffset) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string TagText(std::uint64_t hash, std::size_t size) {
  char text[48];
  std::snprintf(text, sizeof text, "\"%016llx-%zx\"", static_cast<unsigned long long>(hash), size);
  return text;
}

// Raw deflate blocks of `input` from `stream`, ending on a byte boundary with the history dropped
// (Z_FULL_FLUSH), or the last block (Z_FINISH). Nothing when zlib fails.
std::optional<std::string> DeflateBlocks(z_stream& stream, std::string_view input, int flush) {
  std::string out;
  char buffer[65536];
  stream.next_in = reinterpret_cast<const Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  while (true) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    int status = deflate(&stream, flush);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return std::nullopt;
    // Z_BUF_ERROR with room left: nothing more to do (a flush right after a flush), or a stream
    // that cannot finish.
    if (status == Z_BUF_ERROR && stream.avail_out != 0 && flush == Z_FINISH) return std::nullopt;
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (flush == Z_FINISH ? status == Z_STREAM_END
                          : stream.avail_in == 0 && stream.avail_out != 0) {
      return out;
    }
  }
}

constexpr std::string_view kOriginMarker = "__API__";

// One file prepared once for one base path: the text split at its origin slots (each "__API__")
// with the other placeholders already replaced, and each part compressed once at the highest
// level. A request then costs what it sends: the parts joined around its origin, or their
// compressed blocks joined around a stored block holding the origin (a few dozen bytes), in one
// gzip member whose CRC is combined from the parts'. No part's compressed blocks refer to an
// earlier part, so they stay valid whatever the origin between them.
struct Template {
  std::vector<std::string> parts;  // one more than there are origin slots
  std::string type;
  // FNV-1a of the parts with a 0 byte between them (of the whole text when there is no slot); the
  // origin continues it.
  std::uint64_t hash = 0;
  std::size_t fixed_size = 0;
  bool gzip = false;
  std::vector<std::string> packed;  // each part's deflate blocks, byte-aligned, none final
  std::vector<uLong> crcs;
  std::string last_block;

  std::size_t Slots() const { return parts.size() - 1; }
  std::size_t Size(std::string_view origin) const { return fixed_size + Slots() * origin.size(); }

  std::string Tag(std::string_view origin) const {
    return TagText(Slots() == 0 ? hash : Fnv(origin, hash), Size(origin));
  }

  std::string Body(std::string_view origin) const {
    std::string body;
    body.reserve(Size(origin));
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) body += origin;
      body += parts[i];
    }
    return body;
  }

  std::string Gzip(std::string_view origin) const {
    // A gzip header without name or time, "maximum compression", Unix.
    static constexpr char kHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 2, 3};
    std::size_t packed_size = 0;
    for (const std::string& blocks : packed) packed_size += blocks.size();
    std::string out;
    out.reserve(sizeof kHeader + packed_size + Slots() * (origin.size() + 5) + 16);
    out.append(kHeader, sizeof kHeader);
    uLong origin_crc =
        crc32(0, reinterpret_cast<const Bytef*>(origin.data()), static_cast<uInt>(origin.size()));
    uLong crc = crcs[0];
    out += packed[0];
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (!origin.empty()) {
        // A stored block that is not the last: its three header bits, padding to the byte, then
        // the length and its complement (the origin is at most a few hundred bytes).
        auto length = static_cast<std::uint16_t>(origin.size());
        out += '\0';
        out += static_cast<char>(length & 0xff);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(~length & 0xff);
        out += static_cast<char>((~length >> 8) & 0xff);
        out += origin;
        crc = crc32_combine(crc, origin_crc, static_cast<z_off_t>(origin.size()));
      }
      out += packed[i];
      crc = crc32_combine(crc, crcs[i], static_cast<z_off_t>(parts[i].size()));
    }
    out += last_block;
    auto size = static_cast<std::uint32_t>(Size(origin));
    for (std::uint32_t word : {static_cast<std::uint32_t>(crc), size}) {
      for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((word >> shift) & 0xff);
    }
    return out;
  }
};

// How many times a file has been compressed since the start.
std::atomic<std::uint64_t>& Compressions() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

// Compresses the parts; false when zlib fails.
bool Pack(Template& made) {
  Compressions().fetch_add(1, std::memory_order_relaxed);
  z_stream stream{};
  // -15 window bits: raw deflate, the gzip framing is written around it.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  bool done = true;
  for (const std::string& part : made.parts) {
    auto blocks = DeflateBlocks(stream, part, Z_FULL_FLUSH);
    if (!blocks) {
      done = false;
      break;
    }
    made.packed.push_back(std::move(*blocks));
    made.crcs.push_back(
        crc32(0, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size())));
  }
  if (done) {
    auto last = DeflateBlocks(stream, {}, Z_FINISH);
    if (last) made.last_block = std::move(*last);
    done = last.has_value();
  }
  deflateEnd(&stream);
  return done;
}

// `with_origin` false: the file as served when the request has no usable origin, every "__API__"
// replaced by nothing, as a file without slots.
std::shared_ptr<const Template> MakeTemplate(std::string_view name, std::string_view content,
                                             Placeholders placeholders,
                                             const std::string& base_path, bool with_origin) {
  auto made = std::make_shared<Template>();
  if (placeholders == Placeholders::kKeep) {
    made->parts.emplace_back(content);
  } else {
    std::string text(content);
    if (!with_origin) text = ReplaceAll(std::move(text), kOriginMarker, "");
    std::string_view rest = text;
    while (true) {
      auto at = with_origin ? rest.find(kOriginMarker) : std::string_view::npos;
      std::string part(rest.substr(0, at));
      part = ReplaceAll(std::move(part), "__BASE__", base_path);
      part = ReplaceAll(std::move(part), "__IS_LOCAL_SERVER__", "false");
      made->parts.push_back(std::move(part));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + kOriginMarker.size());
    }
  }
  made->hash = kFnvOffset;
  for (std::size_t i = 0; i < made->parts.size(); ++i) {
    if (i > 0) made->hash = Fnv(std::string_view("\0", 1), made->hash);
    made->hash = Fnv(made->parts[i], made->hash);
    made->fixed_size += made->parts[i].size();
  }
  made->type = ContentType(name, made->parts[0]);
  if (Compressible(made->type) && made->fixed_size > 256) {
    if (!Pack(*made)) {
      log::Std(Sprintf("the file %s could not be compressed; it is served as it is", name));
    } else {
      std::size_t packed_size = made->last_block.size();
      for (const std::string& blocks : made->packed) packed_size += blocks.size();
      made->gzip = packed_size + 18 < made->fixed_size;
    }
    if (!made->gzip) {
      made->packed.clear();
      made->crcs.clear();
      made->last_block.clear();
    }
  }
  return made;
}

// The templates made so far, most recently used first. Their keys hold no request text (only the
// file, the base path and whether the request had a usable origin), so the bound is only a guard.
class TemplateCache {
 public:
  static constexpr std::size_t kMaxEntries = 32;

  std::shared_ptr<const Template> Find(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    }
    return nullptr;
  }

  void Keep(std::string key, std::shared_ptr<const Template> made) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.erase(it);
        break;
      }
    }
    entries_.emplace_front(std::move(key), std::move(made));
    if (entries_.size() > kMaxEntries) entries_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<std::string, std::shared_ptr<const Template>>> entries_;
};

std::shared_ptr<const Template> TemplateFor(std::string_view name, std::string_view content,
                                            Placeholders placeholders, const std::string& base_path,
                                            bool with_origin) {
  static TemplateCache cache;
  std::string key = std::string(placeholders == Placeholders::kReplace ? "r" : "k") +
                    (with_origin ? "o\n" : "-\n") + std::string(name) + '\n' + base_path;
  if (auto found = cache.Find(key)) return found;
  auto made = MakeTemplate(name, content, placeholders, base_path, with_origin);
  cache.Keep(std::move(key), made);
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

std::string ConsoleOrigin(std::string_view host, bool secure) {
  if (host.empty() || host.size() > 255) return {};
  for (char c : host) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!plain) return {};
  }
  return (secure ? "https://" : "http://") + std::string(host);
}

void ServeEmbedded(Context& ctx, std::string_view name, std::string_view content,
                   Placeholders placeholders) {
  const Request& request = ctx.request();
  std::string origin = placeholders == Placeholders::kReplace
                           ? ConsoleOrigin(request.Header("Host"), request.secure)
                           : std::string();
  auto made = TemplateFor(name, content, placeholders, ctx.settings().base_path, !origin.empty());
  bool gzip = made->gzip && AcceptsGzip(request.Header("Accept-Encoding"));
  Response& response = ctx.response();
  response.SetHeader("Cache-Control", "no-cache");
  if (made->gzip) response.SetHeader("Vary", "Accept-Encoding");
  std::string etag = made->Tag(origin);
  std::string gzip_etag = made->gzip ? etag.substr(0, etag.size() - 1) + "-gz\"" : std::string();
  response.SetHeader("ETag", gzip ? gzip_etag : etag);
  if (NoneMatch(request.Header("If-None-Match"), {etag, gzip_etag})) {
    response.Empty(304);
    return;
  }
  if (gzip) {
    response.SetHeader("Content-Encoding", "gzip");
    response.Content(200, made->Gzip(origin), made->type);
  } else {
    response.Content(200, made->Body(origin), made->type);
  }
}

std::uint64_t ConsoleCompressions() { return Compressions().load(std::memory_order_relaxed); }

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
