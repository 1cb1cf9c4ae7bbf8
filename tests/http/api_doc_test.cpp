// The API documentation as a browser and a script get it: the viewer page and its files, the
// document with its info block filled for the base path, 404s for anything else, and a document
// that names every route of the route table with the right security.
#include "http/api_doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "http/api_doc_files.h"
#include "http/routes.h"
#include "support/api_server.h"
#include "support/raw_client.h"

namespace quorvel::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Looks a file up by its exact name in the table compiled into the program. A missing name is
// reported with ADD_FAILURE because the fatal ASSERT macros need a function returning void; the
// caller then carries on with an empty string.
std::string Embedded(std::string_view name) {
  for (const EmbeddedFile& file : ApiDocFiles()) {
    if (file.name == name) return std::string(file.content);
  }
  ADD_FAILURE() << "the program embeds no API documentation file " << name;
  return {};
}

// The document as served under `prefix` (the test failed when it is not a JSON object).
nlohmann::json ServedDocument(httplib::Client& client, const std::string& prefix) {
  auto answer = client.Get(prefix + "/swagger/doc.json");
  if (!answer) {
    ADD_FAILURE() << "no answer for " << prefix << "/swagger/doc.json";
    return {};
  }
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  // With exceptions off, a malformed body yields a discarded value, which is not an object, so the
  // next check fails and shows the first 200 bytes of the body instead of the parser throwing.
  auto document = nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(document.is_object()) << answer->body.substr(0, 200);
  // Handing back an empty object keeps the callers' value() and contains() calls working: value()
  // throws on anything that is not an object.
  return document.is_object() ? document : nlohmann::json::object();
}

// Works on FillApiDoc alone, without a server. The small template holds each placeholder form the
// test relies on: a marshalled list, an escaped text and plain fields.
TEST(ApiDoc, FillsTheInfoBlockWithEscapedTexts) {
  constexpr std::string_view kTemplate = R"({
    "schemes": {{ marshal .Schemes }},
    "info": {"description": "{{escape .Description}}", "title": "{{.Title}}",
             "version": "{{.Version}}"},
    "host": "{{.Host}}",
    "basePath": "{{.BasePath}}"
  })";
  // The base path is the text /a"b\c. Its placeholder has no "escape" in the template, yet the
  // value must come back unchanged from the parser, so the filling has to write the quote and the
  // backslash as JSON escapes there too.
  SwaggerInfo info = ApiDocInfo("/a\"b\\c");
  info.Description = "tab\there, \"quoted\"";
  info.Host = "srv1:8080";
  info.Schemes = {"http", "https"};
  auto filled = FillApiDoc(kTemplate, info);
  ASSERT_TRUE(filled) << filled.error().Text();
  // Parsing is the real check of the escaping: a raw tab or an unescaped quote in the filled text
  // would make it invalid JSON, and parse() would throw and fail the test.
  auto document = nlohmann::json::parse(*filled);
  EXPECT_EQ(document["schemes"], nlohmann::json({"http", "https"}));
  EXPECT_EQ(document["info"]["description"], "tab\there, \"quoted\"");
  EXPECT_EQ(document["info"]["title"], "Ardentis Quorvel v2");
  EXPECT_EQ(document["info"]["version"], "1.0");
  EXPECT_EQ(document["host"], "srv1:8080");
  EXPECT_EQ(document["basePath"], "/a\"b\\c");

  // The defaults: no schemes; no host and, under an empty prefix, no base path (Swagger 2.0 admits
  // neither empty, so the keys are left out); the description as it is.
  auto plain = FillApiDoc(kTemplate, ApiDocInfo(""));
  ASSERT_TRUE(plain) << plain.error().Text();
  document = nlohmann::json::parse(*plain);
  EXPECT_EQ(document["schemes"], nlohmann::json::array());
  EXPECT_FALSE(document.contains("host"));
  EXPECT_FALSE(document.contains("basePath"));
  EXPECT_EQ(document["info"]["description"], "API Server for Ardentis");

  // Filling also checks its result. The first template lacks its closing brace, so it is no JSON
  // once filled; the second fills to a valid array, but the document has to be an object. Both
  // must come back as errors.
  EXPECT_FALSE(FillApiDoc("{\"schemes\": {{ marshal .Schemes }}", ApiDocInfo("")));
  EXPECT_FALSE(FillApiDoc("[\"{{.Title}}\"]", ApiDocInfo("")));
}

// Runs the same requests against a server at the root and one below a folder. The configured
// "/lic/srv/" loses its last slash to become the prefix, so each address is built as prefix +
// "/swagger/...".
TEST(ApiDoc, ServesTheViewerAndTheDocumentUnderEveryBasePath) {
  struct Case {
    const char* base_path;
    std::string prefix;
  } cases[] = {{"/", ""}, {"/lic/srv/", "/lic/srv"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_path);
    auto server = testing::TestServer::StartUnder(c.base_path);
    ASSERT_NE(server, nullptr);
    auto client = server->Client();

    auto page = client.Get(c.prefix + "/swagger/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_THAT(page->get_header_value("Content-Type"), StartsWith("text/html"));
    EXPECT_THAT(page->body, HasSubstr("<title>Quorvel API</title>"));
    // Relative names: the page works under any prefix.
    EXPECT_THAT(page->body, HasSubstr("src=\"swagger-ui-bundle.js\""));
    EXPECT_THAT(page->body, HasSubstr("src=\"api-doc-viewer.js\""));
    EXPECT_THAT(page->body, HasSubstr("href=\"swagger-ui.css\""));
    auto viewer = client.Get(c.prefix + "/swagger/api-doc-viewer.js");
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->status, 200);
    // The viewer asks for the document by a relative name as well, so it finds the one beside its
    // own page whatever the prefix.
    EXPECT_THAT(viewer->body, HasSubstr("\"doc.json\""));

    nlohmann::json document = ServedDocument(client, c.prefix);
    EXPECT_EQ(document.value("swagger", ""), "2.0");
    EXPECT_EQ(document["info"]["title"], "Ardentis Quorvel v2");
    EXPECT_EQ(document["info"]["version"], "1.0");
    EXPECT_EQ(document["info"]["description"], "API Server for Ardentis");
    // At the root the prefix is empty, and the key has to be missing rather than hold an empty
    // string; below a folder it holds the prefix without a trailing slash.
    if (c.prefix.empty()) {
      EXPECT_FALSE(document.contains("basePath"));
    } else {
      EXPECT_EQ(document["basePath"], c.prefix);
    }
    EXPECT_EQ(document["schemes"], nlohmann::json::array());
    EXPECT_FALSE(document.contains("host"));
    // The whole object is compared, so a second security scheme or a changed description fails
    // here as well.
    EXPECT_EQ(document["securityDefinitions"], nlohmann::json::parse(R"({"BearerAuth": {
                "type": "apiKey", "name": "Authorization", "in": "header",
                "description": "Type \"Bearer\" followed by a space and JWT token."}})"));
    // The template itself is never served.
    auto served = client.Get(c.prefix + "/swagger/doc.json");
    ASSERT_TRUE(served);
    // Looks at the raw body, since ServedDocument returns only the parsed value and a placeholder
    // left inside a string would still parse.
    EXPECT_THAT(served->body, ::testing::Not(HasSubstr("{{")));
  }
}

TEST(ApiDoc, ViewerFilesAreServedAsTheyAreWithTheirContentTypes) {
  auto server = testing::TestServer::StartUnder("/lic/srv/");
  ASSERT_NE(server, nullptr);
  auto client = server->Client();
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
      {"api-doc-viewer.js", "text/javascript; charset=utf-8"},
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"favicon-32x32.png", "image/png"},
      {"favicon-16x16.png", "image/png"},
  };
  for (const Case& c : cases) {
    // A Host header that is no plain host changes nothing: these files carry no placeholders.
    auto answer = client.Get(std::string("/lic/srv/swagger/") + c.name, {{"Host", "a\"b"}});
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 200) << c.name;
    EXPECT_EQ(answer->get_header_value("Content-Type"), c.type) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the file's name, not the full contents
    // of a script or an image.
    EXPECT_TRUE(answer->body == Embedded(c.name)) << c.name << " is not served as it is";
    // An entity tag that opens with a quote is a strong one; a weak one would start with W/.
    EXPECT_THAT(answer->get_header_value("ETag"), StartsWith("\"")) << c.name;
  }
  // By the last path segment, as the viewer's relative names resolve from a deeper page.
  auto deeper = client.Get("/lic/srv/swagger/v1/swagger-ui.css");
  ASSERT_TRUE(deeper);
  EXPECT_EQ(deeper->status, 200);
  EXPECT_EQ(deeper->get_header_value("Content-Type"), "text/css; charset=utf-8");
}

// Names are matched exactly and with their case, and a path that climbs or hides a separator or a
// NUL in percent escapes is refused even where a served name such as doc.json stands at its end. A
// trailing slash below the folder, as in "/swagger/x/", names no file either.
TEST(ApiDoc, UnknownAndClimbingNamesAnswerNotFound) {
  auto server = testing::TestServer::StartUnder("/");
  ASSERT_NE(server, nullptr);
  const char* paths[] = {
      "/swagger/none.js",
      "/swagger/swagger-ui.css.map",
      "/swagger/index.css",
      "/swagger/DOC.json",
      "/swagger/x/",
      "/swagger/../doc.json",
      "/swagger/..%2Fdoc.json",
      "/swagger/%2e%2e/index.html",
      "/swagger/./doc.json",
      "/swagger/a/../../doc.json",
      "/swagger/doc.json%00",
      "/swagger/doc.json%2F",
  };
  for (const char* path : paths) {
    // Over a plain socket: the path arrives exactly as written.
    testing::RawConnection connection(server->port());
    ASSERT_TRUE(connection.connected());
    // "Connection: close" asks the server to end the connection after this one answer; every path
    // gets a connection of its own.
    ASSERT_TRUE(connection.Send(std::string("GET ") + path +
                                " HTTP/1.1\r\nHost: srv1\r\nConnection: close\r\n\r\n"));
    auto answer = connection.Read();
    EXPECT_EQ(answer.status, 404) << path;
    // The body tells this answer apart from the server's general not-found rules, which give JSON
    // under /api/ and the index page with status 200 for other unknown paths.
    EXPECT_EQ(answer.body, "Not Found") << path;
  }
}

// The client does not follow redirects by default, so each step is seen by itself. The bare name
// must first gain its slash: "index.html" resolved against /lic/srv/swagger would lead to
// /lic/srv/index.html, while against /lic/srv/swagger/ it leads to the viewer.
TEST(ApiDoc, TheBareFolderLeadsToTheViewerPage) {
  auto server = testing::TestServer::StartUnder("/lic/srv/");
  ASSERT_NE(server, nullptr);
  auto client = server->Client();
  auto folder = client.Get("/lic/srv/swagger/");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->status, 301);
  EXPECT_EQ(folder->get_header_value("Location"), "index.html");
  auto bare = client.Get("/lic/srv/swagger");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->get_header_value("Location"), "/lic/srv/swagger/");
}

// "/api/v5/license/:id/user/" as the document writes it: "/api/v5/license/{id}/user/".
std::string DocumentPath(const std::string& route_path) {
  std::string out;
  std::size_t at = 0;
  while (at < route_path.size()) {
    if (route_path[at] == ':') {
      // In "/api/v5/license/:id/user/" the colon is at 16 and the next slash at 19, so substr(17,
      // 2) gives "id". The scan resumes at 19 and the slash is copied by the other branch. A
      // parameter that ends the path runs to the end of the string.
      auto end = route_path.find('/', at);
      if (end == std::string::npos) end = route_path.size();
      out += "{" + route_path.substr(at + 1, end - at - 1) + "}";
      at = end;
    } else {
      out += route_path[at++];
    }
  }
  return out;
}

// Swagger names operations by lower-case method, while the route table has them in capitals. The
// cast to unsigned char is needed because tolower is undefined for negative char values.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Compares the table and the document in both directions: first every API route must be
// documented, then every documented operation must be a route. Adding, renaming or removing a
// route therefore needs the same change in the document.
TEST(ApiDoc, DocumentsEveryRouteOfTheTableWithItsSecurity) {
  auto server = testing::TestServer::StartUnder("/");
  ASSERT_NE(server, nullptr);
  auto client = server->Client();
  nlohmann::json document = ServedDocument(client, "");
  const nlohmann::json& paths = document["paths"];
  ASSERT_TRUE(paths.is_object());
  const nlohmann::json guarded = nlohmann::json::parse(R"([{"BearerAuth": []}])");

  std::set<std::pair<std::string, std::string>> routes;  // (document path, method)
  for (const Route& route : RouteTable(nullptr)) {
    // The document describes the REST API, not the console's pages or the document itself.
    if (!route.path.starts_with("/api/")) continue;
    std::string path = DocumentPath(route.path);
    std::string method = Lower(route.method);
    // Recorded before the lookup, so the second loop knows the full set of routes whatever the
    // document lacks.
    routes.emplace(path, method);
    SCOPED_TRACE(route.method + " " + route.path);
    // The document is read through a const reference, where operator[] on a missing key is
    // undefined behaviour. The check, with its short circuit, and the "continue" keep the lookup
    // below to keys that exist.
    if (!paths.contains(path) || !paths[path].contains(method)) {
      ADD_FAILURE() << "the document lacks " << method << " " << path;
      continue;
    }
    const nlohmann::json& operation = paths[path][method];
    // An open route must have no "security" key at all. For a guarded one a missing key reads as
    // null, which differs from the expected list and so fails too.
    if (route.role == Role::kNone) {
      EXPECT_FALSE(operation.contains("security")) << "an open route asks for a token";
    } else {
      EXPECT_EQ(operation.value("security", nlohmann::json()), guarded);
    }
    EXPECT_FALSE(operation.value("summary", "").empty());
    ASSERT_TRUE(operation.contains("responses"));
    bool succeeds = false;
    // Response keys are strings such as "200" or "default"; at least one has to begin with 2.
    for (const auto& [code, answer] : operation["responses"].items()) {
      succeeds = succeeds || code.starts_with('2');
    }
    EXPECT_TRUE(succeeds) << "no success answer";
    // Every path parameter is declared as one.
    for (auto open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1)) {
      std::string name = path.substr(open + 1, path.find('}', open) - open - 1);
      bool declared = false;
      for (const auto& parameter : operation.value("parameters", nlohmann::json::array())) {
        // Swagger 2.0 demands "required": true on path parameters, so a declaration without it
        // does not count.
        declared =
            declared || (parameter.value("in", "") == "path" &&
                         parameter.value("name", "") == name && parameter.value("required", false));
      }
      EXPECT_TRUE(declared) << "path parameter " << name << " is not declared";
    }
  }
  // Every key below a path is taken for a method, so a "parameters" list shared by a whole path
  // would be reported here as an unknown route. Parameters have to stand in each operation.
  for (const auto& [path, operations] : paths.items()) {
    for (const auto& [method, operation] : operations.items()) {
      EXPECT_TRUE(routes.contains({path, method}))
          << "the document has " << method << " " << path << ", which the route table lacks";
    }
  }
}

}  // namespace
}  // namespace quorvel::http
