// The embedded web console as a browser gets it over a real socket: the index page on client-side
// paths, the asset files with the address and base path written in, their content types,
// compression and validators, and the icon.
#include "http/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "http/console_files.h"
#include "support/api_server.h"
#include "support/raw_client.h"

namespace quorvel::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The embedded asset whose name ends with `extension` ("assets/index-....js" gives "index-....js").
std::string AssetEndingWith(std::string_view extension) {
  // The first match wins, so a caller gets a definite file only while there is one script and one
  // stylesheet. The search is by ending because the middle part of the name is not fixed in the
  // tests.
  for (const EmbeddedFile& file : ConsoleFiles()) {
    if (file.name.starts_with("assets/") && file.name.ends_with(extension)) {
      // Cuts the seven characters of "assets/", because callers put the base path and "/assets/"
      // in front themselves.
      return std::string(file.name.substr(7));
    }
  }
  // ADD_FAILURE marks the test as failed but lets it run on; a fatal ASSERT cannot be used in a
  // function that returns a value. The caller then asks for "missing.js" and fails on the answer
  // as well.
  ADD_FAILURE() << "no embedded asset ends with " << extension
                << ": the program was built without the web console (scripts/build.sh builds it)";
  return "missing" + std::string(extension);
}

// Unpacks a whole gzip body in memory. Problems are recorded as test failures and whatever was
// decoded so far is still returned, so a comparison after it fails too.
std::string Gunzip(const std::string& packed) {
  z_stream stream{};
  // For zlib, 15 is the largest window and adding 16 demands a gzip header and trailer. A body in
  // zlib or raw deflate form would therefore fail here even if its data were right.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out;
  char buffer[16384];
  // The cast drops const only because zlib declares its input pointer without it; inflate reads
  // the input and does not write to it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  int status = Z_OK;
  // Ends on any status but Z_OK. A complete stream gives Z_STREAM_END; a truncated one runs out of
  // input and gives Z_BUF_ERROR, so the loop cannot spin on a short body.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    // avail_out is the room left over, so the difference is what this round produced. With full
    // rounds, 40000 bytes arrive as 16384, 16384 and 7232.
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END) << "the body is not a complete gzip stream";
  // inflate stops after the first gzip member, so a body made of several members would leave input
  // here. The server must send one single member.
  EXPECT_EQ(stream.avail_in, 0u) << "bytes follow the gzip stream";
  inflateEnd(&stream);
  return out;
}

// Takes a name as AssetEndingWith returns it, without "assets/", and gives the embedded bytes with
// the placeholders still in them. A miss fails the test and gives an empty view.
std::string_view EmbeddedAsset(const std::string& name) {
  for (const EmbeddedFile& file : ConsoleFiles()) {
    if (file.name == "assets/" + name) return file.content;
  }
  ADD_FAILURE() << "no embedded asset " << name;
  return {};
}

// The asset as the console expects it: each placeholder replaced in turn over the whole file.
std::string Substituted(std::string_view content, const std::string& origin,
                        const std::string& base_path) {
  std::string text(content);
  text = ReplaceAll(std::move(text), "__API__", origin);
  text = ReplaceAll(std::move(text), "__BASE__", base_path);
  return ReplaceAll(std::move(text), "__IS_LOCAL_SERVER__", "false");
}

TEST(Console, EmbedsOneIndexPageScriptStylesheetAndIcon) {
  std::vector<std::string> names;
  for (const EmbeddedFile& file : ConsoleFiles()) names.emplace_back(file.name);
  // Fatal, because the lines below index up to names[3]. The positions also fix the order of the
  // list: both assets, then the icon, then the page.
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[3], "index.html");
  EXPECT_EQ(names[2], "favicon.png");
  EXPECT_THAT(names[0], StartsWith("assets/"));
  EXPECT_THAT(names[1], StartsWith("assets/"));
}

TEST(Console, IndexPageOnEveryClientPathUnderTheBasePath) {
  struct Case {
    const char* base_path;
    // Kept without a trailing "/" so that prefix + "/login" works in both cases. The second base
    // path has no leading "/", yet its pages are expected under "/lic/srv".
    const char* prefix;
  } cases[] = {{"/", ""}, {"lic/srv/", "/lic/srv"}};
  std::string script = AssetEndingWith(".js");
  std::string stylesheet = AssetEndingWith(".css");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_path);
    // The base path is given when the server starts, so each case needs a server of its own.
    auto server = testing::TestServer::StartUnder(c.base_path);
    ASSERT_NE(server, nullptr);
    auto client = server->Client();
    std::string prefix = c.prefix;
    // The page is served at the root whatever the base path, and at the base path itself with or
    // without its trailing "/" (never redirected from one to the other).
    std::vector<std::string> paths = {"/",
                                      prefix + "/",
                                      prefix + "/initialize",
                                      prefix + "/login",
                                      prefix + "/licenses/7",
                                      prefix + "/user-management"};
    // Under the root the bare prefix is empty, which is no request path, and "/" is in the list
    // already.
    if (!prefix.empty()) paths.push_back(prefix);
    for (const std::string& path : paths) {
      auto page = client.Get(path);
      // The result is empty when no answer arrived, and reading it would then be invalid, so this
      // check has to be fatal.
      ASSERT_TRUE(page) << path;
      EXPECT_EQ(page->status, 200) << path;
      EXPECT_EQ(page->get_header_value("Content-Type"), "text/html") << path;
      // The links must start at the base path. A relative link on a page such as "/licenses/7"
      // would be looked up under "/licenses/" and miss the file.
      EXPECT_THAT(page->body, HasSubstr("src=\"" + prefix + "/assets/" + script + "\"")) << path;
      EXPECT_THAT(page->body, HasSubstr("href=\"" + prefix + "/assets/" + stylesheet + "\""));
      EXPECT_THAT(page->body, HasSubstr("href=\"" + prefix + "/favicon.png\""));
      EXPECT_THAT(page->body, Not(HasSubstr("__BASE__")));
    }
  }
}

TEST(Console, AssetsCarryTheOriginAndBasePathOfTheRequest) {
  struct Case {
    const char* base_path;
    const char* prefix;
    const char* base_text;  // what "__BASE__" becomes
  } cases[] = {{"/", "", "\"/\""}, {"/lic/srv/", "/lic/srv", "\"/lic/srv/\""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_path);
    auto server = testing::TestServer::StartUnder(c.base_path);
    ASSERT_NE(server, nullptr);
    auto client = server->Client();
    // A fixed Host makes the expected origin known; otherwise the client would send the address
    // and port it connected to.
    auto script = client.Get(std::string(c.prefix) + "/assets/" + AssetEndingWith(".js"),
                             {{"Host", "srv1:8080"}});
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    // The quotes are part of the search, so the origin must fill the whole string literal, with no
    // path or slash after it.
    EXPECT_THAT(script->body, HasSubstr("\"http://srv1:8080\""));
    EXPECT_THAT(script->body, HasSubstr(c.base_text));
    for (const char* marker : {"__API__", "__BASE__", "__IS_LOCAL_SERVER__"}) {
      EXPECT_THAT(script->body, Not(HasSubstr(marker)));
    }

    auto style = client.Get(std::string(c.prefix) + "/assets/" + AssetEndingWith(".css"));
    ASSERT_TRUE(style);
    EXPECT_EQ(style->status, 200);
    EXPECT_EQ(style->get_header_value("Content-Type"), "text/css; charset=utf-8");

    // The icon lies directly under the base path, not under "assets/".
    auto icon = client.Get(std::string(c.prefix) + "/favicon.png");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 200);
    EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
    // These are the first four bytes of the PNG signature. The hex escape ends before "P", which
    // is no hex digit.
    EXPECT_THAT(icon->body, StartsWith("\x89PNG"));
  }
}

TEST(Console, AHostHeaderThatIsNoPlainHostNeverReachesTheScript) {
  auto server = testing::TestServer::StartUnder("/");
  ASSERT_NE(server, nullptr);
  auto client = server->Client();
  // Written as it stands, the quote in this Host would close the string literal and the rest would
  // run as script.
  auto script = client.Get("/assets/" + AssetEndingWith(".js"), {{"Host", "x\"+alert(1)+\""}});
  ASSERT_TRUE(script);
  // The request is still answered: the placeholder is replaced, but not with the Host text.
  EXPECT_EQ(script->status, 200);
  EXPECT_THAT(script->body, Not(HasSubstr("alert(1)")));
  EXPECT_THAT(script->body, Not(HasSubstr("__API__")));
}

TEST(Console, MissingAssetsAnswer404WithAnEmptyBody) {
  struct Case {
    const char* base_path;
    // "/assets/index.html" names a file that is embedded, but outside "assets/". The last path of
    // the second case is a real asset asked for without the base path, which must miss although
    // "/" itself is served there.
    std::vector<std::string> paths;
  } cases[] = {
      {"/", {"/assets/", "/assets/none.js", "/assets/../index.html", "/assets/index.html"}},
      {"/lic/srv/",
       {"/lic/srv/assets/", "/lic/srv/assets/none.css", "/assets/" + AssetEndingWith(".js")}},
  };
  for (const Case& c : cases) {
    auto server = testing::TestServer::StartUnder(c.base_path);
    ASSERT_NE(server, nullptr);
    auto client = server->Client();
    for (const std::string& path : c.paths) {
      auto answer = client.Get(path);
      ASSERT_TRUE(answer) << path;
      EXPECT_EQ(answer->status, 404) << c.base_path << " " << path;
      // The empty body shows that the index page is not used as a fallback here, as it is on
      // client-side paths; a browser would otherwise get HTML where it wants a script.
      EXPECT_EQ(answer->body, "") << c.base_path << " " << path;
    }
  }
}

// The test client cannot read compressed answers: these requests go over a plain socket.
testing::RawResponse RawGet(int port, const std::string& path, const std::string& host,
                            const std::string& more_headers = "") {
  // The Host goes out unchecked, so a value such as x"y can be sent. more_headers must hold
  // complete lines, each ending in "\r\n", or it would run into the Connection header.
  testing::RawConnection connection(port);
  EXPECT_TRUE(connection.connected());
  EXPECT_TRUE(connection.Send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + more_headers +
                              "Connection: close\r\n\r\n"));
  return connection.Read();
}

TEST(Console, ScriptIsCompressedForGzipClientsAndRevalidatedByItsTag) {
  auto server = testing::TestServer::StartUnder("/");
  ASSERT_NE(server, nullptr);
  int port = server->port();
  std::string path = "/assets/" + AssetEndingWith(".js");

  auto plain = RawGet(port, path, "srv1:8080");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  // Expected on the uncompressed answer too, so that a shared cache keeps the two forms apart.
  EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");
  std::string plain_tag = plain.Header("ETag");
  EXPECT_THAT(plain_tag, StartsWith("\""));

  // "br" comes first but gzip is what the server answers with.
  auto packed = RawGet(port, path, "srv1:8080", "Accept-Encoding: br, gzip\r\n");
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_LT(packed.body.size(), plain.body.size() / 2);
  EXPECT_EQ(Gunzip(packed.body), plain.body);
  std::string packed_tag = packed.Header("ETag");
  // The two forms are different bytes, so each needs its own strong validator.
  EXPECT_NE(packed_tag, plain_tag);

  // Asked again: the same bytes from the cache.
  EXPECT_EQ(RawGet(port, path, "srv1:8080", "Accept-Encoding: gzip\r\n").body, packed.body);

  struct Revalidation {
    const char* host;
    // Sent as it stands, so it may be a list. In the third case "other" does not match but the
    // second entry does, with its "W/" mark ignored. The plain tag also counts for a gzip request,
    // since both stand for the same content.
    std::string if_none_match;
    int status;
  } cases[] = {
      {"srv1:8080", packed_tag, 304},
      {"srv1:8080", plain_tag, 304},
      {"srv1:8080", "\"other\", W/" + packed_tag, 304},
      {"srv1:8080", "\"other\"", 200},
      {"srv2:8080", packed_tag, 200},  // another origin is another content
  };
  for (const Revalidation& c : cases) {
    auto answer = RawGet(port, path, c.host,
                         "Accept-Encoding: gzip\r\nIf-None-Match: " + c.if_none_match + "\r\n");
    EXPECT_EQ(answer.status, c.status) << c.host << " " << c.if_none_match;
    if (c.status == 304) {
      EXPECT_EQ(answer.body, "");
      // The tag is that of the form this request would have received, even when the client sent
      // the plain one.
      EXPECT_EQ(answer.Header("ETag"), packed_tag);
    }
  }
}

// Every Host gets the same bytes as the substitution over the whole file, plain and compressed,
// with a validator of its own that stays the same from one request to the next.
TEST(Console, EachOriginGetsTheSubstitutedFilesPlainAndCompressed) {
  auto server = testing::TestServer::StartUnder("/lic/srv/");
  ASSERT_NE(server, nullptr);
  int port = server->port();
  for (const std::string& name : {AssetEndingWith(".js"), AssetEndingWith(".css")}) {
    std::string path = "/lic/srv/assets/" + name;
    std::string_view content = EmbeddedAsset(name);
    struct Case {
      std::string host;
      std::string origin;  // what "__API__" becomes
    } cases[] = {
        {"srv1:8080", "http://srv1:8080"},
        {"licences.example.net", "http://licences.example.net"},
        {"[::1]:9", "http://[::1]:9"},
        {"x\"y", ""},  // no plain host: the console calls its own origin
    };
    // Collected over all hosts of one file; the set drops duplicates, so its size tells how many
    // distinct validators were given out.
    std::set<std::string> tags;
    for (const Case& c : cases) {
      SCOPED_TRACE(name + " " + c.host);
      std::string expected = Substituted(content, c.origin, "/lic/srv/");
      auto plain = RawGet(port, path, c.host);
      ASSERT_EQ(plain.status, 200);
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files on a failure.
      EXPECT_TRUE(plain.body == expected) << "the plain answer differs from the substitution";
      auto packed = RawGet(port, path, c.host, "Accept-Encoding: gzip\r\n");
      ASSERT_EQ(packed.status, 200);
      ASSERT_EQ(packed.Header("Content-Encoding"), "gzip");
      EXPECT_LT(packed.body.size(), expected.size() / 2);
      EXPECT_TRUE(Gunzip(packed.body) == expected)
          << "the gzip answer differs from the substitution";

      auto again = RawGet(port, path, c.host, "Accept-Encoding: gzip\r\n");
      EXPECT_EQ(again.Header("ETag"), packed.Header("ETag"));
      EXPECT_TRUE(again.body == packed.body);
      // Sent without Accept-Encoding, so this checks the plain form against its own tag.
      auto revalidated =
          RawGet(port, path, c.host, "If-None-Match: " + plain.Header("ETag") + "\r\n");
      EXPECT_EQ(revalidated.status, 304);
      EXPECT_EQ(revalidated.body, "");
      tags.insert(plain.Header("ETag"));
      tags.insert(packed.Header("ETag"));
    }
    // The script holds the origin: each Host has its own pair of tags. The stylesheet does not.
    bool has_slot = content.find("__API__") != std::string_view::npos;
    // Four hosts times two forms give 8 tags for a file with the placeholder, the refused host
    // included, as its empty origin is content of its own. Without the placeholder all hosts share
    // 2.
    EXPECT_EQ(tags.size(), has_slot ? 8u : 2u) << ::testing::PrintToString(tags);
  }
}

// A new Host costs no compression: the files are compressed once per base path, and a request
// only joins what was prepared around its origin.
TEST(Console, NewHostsCostNoCompression) {
  auto server = testing::TestServer::StartUnder("/hosts/");
  ASSERT_NE(server, nullptr);
  std::string path = "/hosts/assets/" + AssetEndingWith(".js");
  std::string_view content = EmbeddedAsset(AssetEndingWith(".js"));
  // Warms up this base path before the counter is read; otherwise its first compression would fall
  // between the two readings.
  auto first = RawGet(server->port(), path, "warm:1", "Accept-Encoding: gzip\r\n");
  ASSERT_EQ(first.status, 200);
  // Only the difference counts, so compressions made by earlier tests do not matter.
  std::uint64_t before = ConsoleCompressions();
  for (int i = 0; i < 40; ++i) {
    std::string host = "host" + std::to_string(i) + ".example:8080";
    // Odd numbers ask for gzip and even ones for plain text, 20 hosts each.
    auto answer = RawGet(server->port(), path, host, i % 2 ? "Accept-Encoding: gzip\r\n" : "");
    ASSERT_EQ(answer.status, 200) << host;
    std::string body = i % 2 ? Gunzip(answer.body) : answer.body;
    // Checks the content as well, so the counter cannot stay level merely because one host's
    // script is handed to the next.
    EXPECT_TRUE(body == Substituted(content, "http://" + host, "/hosts/")) << host;
  }
  EXPECT_EQ(ConsoleCompressions(), before);
}

// Text of the Host header is written into the script as it stands: a placeholder in it is not
// replaced again.
TEST(Console, PlaceholderTextInTheHostIsWrittenAsItStands) {
  auto server = testing::TestServer::StartUnder("/lic/");
  ASSERT_NE(server, nullptr);
  std::string path = "/lic/assets/" + AssetEndingWith(".js");
  // All three pass as plain hosts, so their text does reach the script. The first two would be
  // changed by a later pass over the text, the third by a repeated one.
  for (const char* host : {"__BASE__:8080", "__IS_LOCAL_SERVER__", "a__API__"}) {
    auto plain = RawGet(server->port(), path, host);
    ASSERT_EQ(plain.status, 200);
    // Searched, not matched: a failure would print the whole script.
    EXPECT_NE(plain.body.find("\"http://" + std::string(host) + "\""), std::string::npos) << host;
    // The compressed form is built for the same Host, so it must unpack to exactly the plain
    // answer checked above.
    auto packed = RawGet(server->port(), path, host, "Accept-Encoding: gzip\r\n");
    EXPECT_TRUE(Gunzip(packed.body) == plain.body) << host;
  }
}

TEST(Console, GzipIsChosenOnlyWhenTheClientAcceptsIt) {
  struct Case {
    const char* header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"deflate, gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"*", true},
      {"*;q=0", false},
      {"br, *", true},
      {"gzip;q=0, *", false},
      {"identity", false},
      {"gzipped", false},
  };
  // The coding name is matched whole and without regard to case, so "gzipped" does not count. A
  // weight of zero refuses however it is written, while 0.001 accepts. An entry for gzip outranks
  // "*", which is why "gzip;q=0, *" gives false.
  for (const Case& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
}

TEST(Console, OriginIsWrittenOnlyForAPlainHost) {
  struct Case {
    // The last case holds a backslash followed by u0022, not a quote; inside a script's string
    // literal that sequence would turn into one.
    const char* host;
    const char* origin;
  } cases[] = {
      {"srv1:8080", "http://srv1:8080"},
      {"licences.example.net", "http://licences.example.net"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"", ""},
      {"a\"b", ""},
      {"a b", ""},
      {"a/b", ""},
      {"a\\u0022", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ConsoleOrigin(c.host), c.origin) << c.host;
  // Each character is allowed here, so it is the length of 256 that gets the host refused.
  EXPECT_EQ(ConsoleOrigin(std::string(256, 'a')), "");
  // Over TLS the console calls the API over TLS too.
  EXPECT_EQ(ConsoleOrigin("srv1:8443", /*secure=*/true), "https://srv1:8443");
  EXPECT_EQ(ConsoleOrigin("a b", /*secure=*/true), "");
}

}  // namespace
}  // namespace quorvel::http
