// The pages served to browsers: the console's index page (also the fallback of every unknown
// non-API path), its asset files and its icon, adapted to the base path and the address the
// browser used at serving time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/context.h"

namespace quorvel::http {

// The index page with every "/__BASE__/" replaced by the base path in its normal form.
std::string IndexPage(std::string_view base_path);

// True when an Accept-Encoding header value admits a gzip-compressed answer.
bool AcceptsGzip(std::string_view accept_encoding);

// The origin written into the console's files: "http://" ("https://" for a request that came over
// TLS) and the request's Host header, or empty (the console then calls the API on the page's own
// origin) when the header is not a plain host[:port], so that no header text can reach the script
// as code.
std::string ConsoleOrigin(std::string_view host, bool secure = false);

// Whether the console's placeholders ("__API__", "__BASE__", "__IS_LOCAL_SERVER__") are replaced
// in a served file, or the file is served as it is.
enum class Placeholders { kReplace, kKeep };

// Answers 200 with `content` as the file `name`: its content type from the name's extension (or
// its first bytes), compressed when the client accepts gzip, with an ETag and 304 for a matching
// If-None-Match. The file is prepared (placeholders other than the origin replaced, compressed)
// once per name and base path and kept: `content` must be the same whenever these are. A request
// then only joins the prepared parts around its origin, so a new Host costs no compression.
void ServeEmbedded(Context& ctx, std::string_view name, std::string_view content,
                   Placeholders placeholders);

// How many times a served file has been compressed since the start (for tests and diagnostics).
std::uint64_t ConsoleCompressions();

void Homepage(Context& ctx);
// GET prefix + "/assets/*filepath".
void ServeAsset(Context& ctx);
// GET prefix + "/favicon.png".
void ServeFavicon(Context& ctx);

}  // namespace quorvel::http
