/*
 * Checks how YAML text becomes a Config: which keys match, how values convert, what the defaults
 * are and what is refused. Tests that expect success mostly go through MustParse, while those that
 * expect a refusal call ParseConfig or ReadConfigFile and look at the error text. That text has
 * two openings: a reading error when there is no usable YAML mapping at all, and an unmarshalling
 * error when a value does not suit its key. The base path and resolved key helpers are also called
 * directly, and the tests share only constants, so they can run in any order.
 */
#include "base/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/credentials.h"

namespace quorvel {
namespace {

// Made by tests/support/make_credential_fixture.js with Node's crypto under this passphrase.
constexpr const char* kPassphrase = "correct horse";
// Belongs to kPassphrase: if either one changes, the other and the expected plain text below must
// be made again.
constexpr const char* kEncryptedApiKey =
    "P6Sapwl2eHt/DrLddzBmBVnZI/b1s+Q1rfBfRVEEQ5I5FjNCwXpnH8cSwjvaY1TyEC/oFHUKee==";  // api-key-123

// Uses EXPECT because an ASSERT can only return from a void function. After a failure the caller
// goes on with a default Config, so further mismatches in the same test may simply follow from the
// first.
Config MustParse(const std::string& yaml) {
  auto config = ParseConfig(yaml);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().Text());
  return config ? *config : Config{};
}

TEST(ConfigKeys, MatchWithoutLetterCaseButWithUnderscores) {
  // Letter case is ignored but an underscore counts: api_key is not APIKey, so its value is
  // dropped and the one under apikey is taken. Unknown keys and whole unknown sections are passed
  // over without an error.
  Config config = MustParse(R"(
DATABASE:
  type: postgres
  HOST: db.local
  port: 5432
server:
  port: 9000
  jwtsigningkey: k1
  VERBOSE: true
cloud:
  api_key: ignored
  apikey: from-lower
  BaseUrl: http://svc
  unknown_key: 1
other_section: {a: 1}
)");
  EXPECT_EQ(config.Database.Type, "postgres");
  EXPECT_EQ(config.Database.Host, "db.local");
  EXPECT_EQ(config.Database.Port, 5432);
  EXPECT_EQ(config.Server.Port, "9000");
  EXPECT_EQ(config.Server.JWTSigningKey, "k1");
  EXPECT_TRUE(config.Server.Verbose);
  EXPECT_EQ(config.Cloud.APIKey, "from-lower");
  EXPECT_EQ(config.Cloud.BaseURL, "http://svc");
}

TEST(ConfigKeys, DefaultsWhenSectionsAreMissing) {
  // An empty document, a section that is absent, one with no value and one that is an empty map
  // all leave the defaults in place. The server port is text, so its default is empty rather than
  // 0.
  for (const char* yaml : {"", "database:\n  Type: sqlite\n", "server:\n", "server: {}\n"}) {
    Config config = MustParse(yaml);
    EXPECT_EQ(config.Server.BasePath, "/") << yaml;
    EXPECT_EQ(config.Server.Port, "") << yaml;
    EXPECT_FALSE(config.Server.DisableUserAuth) << yaml;
    EXPECT_EQ(config.Database.Port, 0) << yaml;
  }
}

TEST(ConfigValues, ConvertToTheKeyType) {
  // The type of the key decides the conversion, not the way the value is written. Booleans become
  // "1" or "0" for text keys and 1 for a number key, and quoted numbers are read with their base
  // prefix, so "0x10" gives 16.
  Config config = MustParse(R"(
database:
  Port: "0x10"
  Name: 42
  User: true
  Password: 1.5
server:
  Port: 8080
  Verbose: 1
  DisableUserAuth: "true"
  ReadTimeout: 1m30s
  WriteTimeout: 2500
cloud:
  SyncIntervalMinutes: "010"
  SyncIntervalHours: true
  UseOAuth: "0"
  DisableSync: 0
  ClientId: false
)");
  EXPECT_EQ(config.Database.Port, 16);
  EXPECT_EQ(config.Database.Name, "42");
  EXPECT_EQ(config.Database.User, "1");
  EXPECT_EQ(config.Database.Password, "1.5");
  EXPECT_EQ(config.Server.Port, "8080");
  EXPECT_TRUE(config.Server.Verbose);
  EXPECT_TRUE(config.Server.DisableUserAuth);
  EXPECT_EQ(config.Server.ReadTimeout, std::chrono::seconds(90));
  // A bare number for a duration counts nanoseconds, so 2500 is 2.5 microseconds. Seconds need
  // their unit, as in 1m30s above.
  EXPECT_EQ(config.Server.WriteTimeout, std::chrono::nanoseconds(2500));
  EXPECT_EQ(config.Cloud.SyncIntervalMinutes, 8);  // a leading 0 is octal
  EXPECT_EQ(config.Cloud.SyncIntervalHours, 1);
  EXPECT_FALSE(config.Cloud.UseOAuth);
  EXPECT_FALSE(config.Cloud.DisableSync);
  EXPECT_EQ(config.Cloud.ClientId, "0");
}

TEST(ConfigValues, QuotedNumbersStayTextForTextKeys) {
  Config config = MustParse("server:\n  Port: \"08080\"\ndatabase:\n  Port: \"5432\"\n");
  // The leading zero survives because the server port is a text key and is never turned into a
  // number.
  EXPECT_EQ(config.Server.Port, "08080");
  EXPECT_EQ(config.Database.Port, 5432);
}

TEST(ConfigValues, WrongTypesFailAsUnmarshallingErrors) {
  // Nothing is rounded, cut short or skipped: 1.5 is refused for an integer key, a list or map for
  // a single value, and a plain 5 for a whole section. The twenty-digit number is too large for a
  // 64-bit integer.
  for (const char* yaml : {
           "database:\n  Port: \"abc\"\n",
           "database:\n  Port: 1.5\n",
           "database:\n  Port: [1, 2]\n",
           "server:\n  Verbose: maybe\n",
           "server:\n  ReadTimeout: soon\n",
           "server:\n  Port: {a: 1}\n",
           "server: 5\n",
           "cloud:\n  SyncIntervalHours: 99999999999999999999\n",
       }) {
    auto config = ParseConfig(yaml);
    ASSERT_FALSE(config.has_value()) << yaml;
    EXPECT_TRUE(config.error().Text().starts_with("Error unmarshalling config: "))
        << config.error().Text();
  }
}

TEST(ConfigUsage, RetentionsAreDaysOrDurationsAboveZero) {
  struct Case {
    const char* text;
    std::optional<std::chrono::seconds> expected;  // nothing: refused
  };
  // The d suffix takes whole days only, so 30d equals 720h but 1.5d is refused. Zero, negative and
  // far too large values are refused too, as is the suffix without a number.
  for (const auto& c : std::vector<Case>{
           {"30d", std::chrono::hours(24 * 30)},
           {"400d", std::chrono::hours(24 * 400)},
           {"720h", std::chrono::hours(720)},
           {"90m", std::chrono::minutes(90)},
           {"0d", std::nullopt},
           {"-1h", std::nullopt},
           {"d", std::nullopt},
           {"1.5d", std::nullopt},
           {"9999999d", std::nullopt},
           {"forever", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    auto config = ParseConfig(std::string("usage:\n  EventRetention: \"") + c.text + "\"\n");
    if (!c.expected) {
      ASSERT_FALSE(config.has_value());
      EXPECT_NE(config.error().Text().find("cannot parse 'usage.EventRetention' as retention"),
                std::string::npos)
          << config.error().Text();
      // A refused case has no value to compare, and reading one from the result would not be
      // valid.
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    EXPECT_EQ(config->Usage.EventRetention, *c.expected);
  }
  // Setting one key of the section leaves the others at their defaults, here 30 and 400 days.
  auto defaults = ParseConfig("usage:\n  HideUserNames: true\n");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_TRUE(defaults->Usage.HideUserNames);
  EXPECT_EQ(defaults->Usage.EventRetention, std::chrono::hours(24 * 30));
  EXPECT_EQ(defaults->Usage.HourlyRetention, std::chrono::hours(24 * 400));
}

TEST(ConfigCorsOrigins, OneTextSeparatedByCommasOrAList) {
  using Origins = std::vector<std::string>;
  struct Case {
    const char* yaml;
    Origins origins;
  } cases[] = {
      {"server:\n  Port: 1\n", {}},
      {"server:\n  CORSOrigins:\n", {}},
      {"server:\n  CORSOrigins: \"\"\n", {}},
      {"server:\n  CORSOrigins: []\n", {}},
      {"server:\n  CORSOrigins: http://localhost:5173\n", {"http://localhost:5173"}},
      {"server:\n  corsorigins: \"http://localhost:5173, https://console.example.com:8443\"\n",
       {"http://localhost:5173", "https://console.example.com:8443"}},
      {"server:\n  CorsOrigins:\n    - http://localhost:5173\n    - https://a.example\n",
       {"http://localhost:5173", "https://a.example"}},
      {"server:\n  CORSORIGINS: [http://10.0.0.7:8080, \"http://[::1]:5173\"]\n",
       {"http://10.0.0.7:8080", "http://[::1]:5173"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustParse(c.yaml).Server.CORSOrigins, c.origins) << c.yaml;
  }
}

TEST(ConfigCorsOrigins, ValuesThatNoBrowserSendsStopStartUp) {
  struct Case {
    // Pasted into the YAML as it stands, so the inner quotes belong to the YAML. Without them a
    // leading * would be read as an alias and fail before the origin check is reached.
    const char* value;
    const char* reason;  // part of the message
  } cases[] = {
      {"\"*\"", "wildcards are not accepted"},
      {"\"http://*.example.com\"", "wildcards are not accepted"},
      {"[\"*\"]", "wildcards are not accepted"},
      {"http://localhost:5173/", "no path"},
      {"http://localhost:5173/console", "no path"},
      {"\"http://a.example, https://b.example/x\"", "no path"},
      {"localhost:5173", "scheme://host[:port]"},
      {"ftp://files.example", "scheme://host[:port]"},
      {"HTTP://localhost:5173", "scheme://host[:port]"},
      {"http://LocalHost:5173", "scheme://host[:port]"},
      {"http://user@host", "scheme://host[:port]"},
      {"http://", "scheme://host[:port]"},
      {"\"http://host:\"", "scheme://host[:port]"},
      {"http://host:99999", "port"},
      {"http://host:0", "port"},
      {"http://host:80", "default port"},
      {"https://host:443", "default port"},
      {"\"http://a.example,\"", "empty"},
      {"\"http://a.example,,http://b.example\"", "empty"},
      {"5173", "scheme://host[:port]"},
      {"{a: 1}", "expected"},
      {"[[\"http://a.example\"]]", "expected"},
  };
  for (const Case& c : cases) {
    std::string yaml = std::string("server:\n  CORSOrigins: ") + c.value + "\n";
    auto config = ParseConfig(yaml);
    ASSERT_FALSE(config.has_value()) << yaml;
    std::string text = config.error().Text();
    EXPECT_TRUE(text.starts_with("Error unmarshalling config: ")) << yaml << text;
    // The message must name the key as well as the reason, so that the faulty setting can be
    // found.
    EXPECT_NE(text.find("'server.CORSOrigins'"), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
}

TEST(ConfigFile, UnreadableOrMalformedFilesFailAsReadingErrors) {
  auto missing = ReadConfigFile("/nonexistent/dir/default.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("Error reading config file: "));

  // The first text is broken YAML. The other two are valid YAML but not a mapping at the top
  // level, and they get the same kind of error.
  for (const char* yaml : {"server: [unclosed\n", "just a scalar\n", "- a\n- b\n"}) {
    auto bad = ParseConfig(yaml);
    ASSERT_FALSE(bad.has_value()) << yaml;
    EXPECT_TRUE(bad.error().Text().starts_with("Error reading config file: ")) << yaml;
  }
}

TEST(ConfigFile, ParsedAsYamlWhateverTheExtension) {
  auto path = std::filesystem::temp_directory_path() / "quorvel-config-test.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is read back.
  std::ofstream(path) << "server:\n  BasePath: lic//srv\n";
  auto config = ReadConfigFile(path.string());
  // Removed before the assertions, so that a failure does not leave the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->Server.BasePath, "/lic/srv/");
}

// The prefix has a leading slash and no trailing one, and the root becomes empty. A route that
// starts with a slash can then be appended without doubling it.
TEST(ConfigBasePath, RoutePrefix) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/", ""},
               {"", ""},
               {"//", ""},
               {"/lic/srv/", "/lic/srv"},
               {"api/", "/api"},
               {"/a//", "/a"},
               {"lic//srv", "/lic/srv"}};
  for (const auto& c : cases) EXPECT_EQ(RoutePrefix(c.in), c.out) << "'" << c.in << "'";
}

// The stored form starts and ends with a slash, and runs of slashes shrink to one, so lic//srv
// would become /lic/srv/. Blanks are kept as part of the path.
TEST(ConfigBasePath, NormalForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},        {"/", "/"},
      {"//", "/"},      {"///", "/"},
      {"x", "/x/"},     {"/x", "/x/"},
      {"x/", "/x/"},    {"/x/y/", "/x/y/"},
      {"api", "/api/"}, {"/lic//srv/", "/lic/srv/"},
      {" a ", "/ a /"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeConfigBasePath(c.in), c.out) << "'" << c.in << "'";
    // Loading must give the same result as the direct call. The quotes keep the blanks of " a ",
    // which YAML would strip from a plain value.
    EXPECT_EQ(MustParse(std::string("server:\n  BasePath: \"") + c.in + "\"\n").Server.BasePath,
              c.out);
  }
}

TEST(ConfigCredentials, LoadingDecryptsOnlyWhenBothKeysAreSet) {
  // Ends with the cloud section open, so each case only appends its indented keys.
  std::string head = std::string("server:\n  ConfigPassphrase: ") + kPassphrase + "\ncloud:\n";
  Config only_api = MustParse(head + "  APIKey: " + kEncryptedApiKey + "\n");
  EXPECT_EQ(only_api.Cloud.APIKey, kEncryptedApiKey);
  EXPECT_EQ(only_api.Cloud.SharedKey, "");

  Config both = MustParse(head + "  APIKey: " + kEncryptedApiKey + "\n  SharedKey: plain-shared\n");
  // Decryption keeps the encrypted text and adds the plain one after a marker, so code that needs
  // the key itself has to go through ExtractResolvedKey. That returns the part after the marker,
  // or the whole text when there is none, as with plain-shared.
  EXPECT_EQ(both.Cloud.APIKey, std::string(kEncryptedApiKey) + " decrypted: api-key-123");
  EXPECT_EQ(both.Cloud.SharedKey, "plain-shared");
  EXPECT_EQ(ExtractResolvedKey(both.Cloud.APIKey), "api-key-123");
  EXPECT_EQ(ExtractResolvedKey(both.Cloud.SharedKey), "plain-shared");
}

}  // namespace
}  // namespace quorvel
