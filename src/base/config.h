// The configuration file: three sections read once at start-up. The two credentials of the
// `cloud` section, which may be written encrypted, are resolved by base/credentials.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvel {

struct DatabaseConfig {
  std::string Type;
  std::string Path;
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Name;
  std::string SSLMode;
  std::string SSLRootCert;
  std::string CryptoProviderKey;
  // Entries of each read cache (licence documents, licence answers, operator accounts); 0 turns
  // them off.
  std::int64_t CacheEntries = 1000;
  // Every writer of licences and leases commits alone instead of sharing a transaction with the
  // writers that arrive beside it (for comparison; slower on every engine).
  bool DisableGroupCommit = false;
};

struct ServerConfig {
  std::string Port;
  std::string BasePath = "/";
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  bool Verbose = false;
  bool DisableUserAuth = false;
  std::string LogDestination;
  std::string JWTSigningKey;
  std::string ConfigPassphrase;
  // Transport limits; 0 keeps the built-in default (8 MiB, 16,384 connections, 60 s, 1,024
  // connections from one address).
  std::int64_t MaxRequestBodyBytes = 0;
  std::int64_t MaxConnections = 0;
  std::chrono::nanoseconds IdleTimeout{0};
  // Foreign origins (scheme://host[:port]) whose pages may call the API with credentials; none by
  // default. Written as one text of origins separated by commas or as a list of texts.
  std::vector<std::string> CORSOrigins;
  std::int64_t MaxConnectionsPerAddress = 0;
  // When set, GET <prefix>metrics requires "Authorization: Bearer <MetricsToken>".
  std::string MetricsToken;
  // PEM files of the certificate (its chain may follow it) and its private key: with both set the
  // port speaks HTTPS only. SIGHUP loads them again.
  std::string TLSCertFile;
  std::string TLSKeyFile;
};

struct CloudConfig {
  std::int64_t ID = 0;  // the stored settings row's id (always 1); not read from the file
  std::string BaseURL;
  std::string APIKey;
  std::string SharedKey;
  std::string ClientId;
  std::string ClientSecret;
  bool UseOAuth = false;
  std::string APIPrefix;
  std::int64_t SyncIntervalMinutes = 0;
  std::int64_t SyncIntervalHours = 0;
  bool DisableSync = false;
  std::string ManagementAPIKey;
  std::string ManagementURL;
  // A PEM file of the authorities that sign the licensing service's certificate, for a service
  // whose certificate the system's store does not cover. Read from the file only, never stored.
  std::string CAFile;
};

// The usage history (seat and metering events, hourly figures).
struct UsageConfig {
  // How long raw events and hourly figures are kept: "30d", or a duration such as "720h".
  std::chrono::seconds EventRetention = std::chrono::hours(24 * 30);
  std::chrono::seconds HourlyRetention = std::chrono::hours(24 * 400);
  // Events store a keyed hash of each user name instead of the name.
  bool HideUserNames = false;
};

struct Config {
  DatabaseConfig Database;
  ServerConfig Server;
  CloudConfig Cloud;
  UsageConfig Usage;
};

// Reads and converts one file. The error's text is the whole fatal line: "Error reading config
// file: ..." or "Error unmarshalling config: ...".
Result<Config> ReadConfigFile(const std::string& path);
// The same for a text already in memory.
Result<Config> ParseConfig(std::string_view yaml_text);

// The process's configuration: the first call writes "Loading config from ..." and reads the file
// (a bad file is fatal); every later call returns the same record whatever path it is given.
const Config& LoadConfig(const std::string& path);

// "" -> "/", "/lic//srv/" -> "/lic/srv/".
std::string NormalizeConfigBasePath(std::string_view base_path);
// The route prefix of a base path: its normal form without the final "/" ("" for "/", "/lic/srv"
// for "lic//srv").
std::string RoutePrefix(std::string_view base_path);

}  // namespace quorvel
