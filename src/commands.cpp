/*
 * Runs the operator's commands and leaves serving to the caller. RunCommand picks the command from
 * the first argument; a number it returns is the exit status, an empty optional means serve.
 * Status 0 is success, 1 means that the work failed or check-config found an error, and 2 means
 * that the arguments, or the configuration for a backup or restore, could not be used. Backup and
 * Restore share ReadFileCommand, then hand the configuration's database section to storage.
 * CheckConfig instead lets several checks append to one Findings, so a single run can report more
 * than one problem.
 */
#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/format.h"
#include "core/version.h"
#include "http/server.h"
#include "storage/connect.h"
#include "storage/sqlite_backup.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The configuration paths named here repeat the candidates in FindConfig, and the two must change
// together.
constexpr const char* kUsage =
    "Usage:\n"
    "  quorvel [CONFIG]                      serve (CONFIG: the configuration file; without it\n"
    "                                        ./config/default.yaml, ./default.yaml or\n"
    "                                        /etc/quorvel/quorvel.yaml, the first that exists)\n"
    "  quorvel backup [--config FILE] DEST   copy the sqlite or sqlcipher database, also while "
    "the\n"
    "                                        server runs, to the new file DEST (or into the "
    "folder\n"
    "                                        DEST as quorvel-<UTC time>.db)\n"
    "  quorvel restore [--config FILE] SRC   put the copy SRC in the database's place (the server\n"
    "                                        must be stopped); the replaced file is kept as\n"
    "                                        <file>.before-restore\n"
    "  quorvel check-config [FILE]           report every problem of a configuration, exit 1 if\n"
    "                                        there is one, without starting anything\n"
    "  quorvel --version                     print the version\n"
    "  quorvel --help                        print this text\n";

// Writes to stderr, so that stdout carries only a command's own output, and returns the status for
// the caller to pass on.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "quorvel: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

// The `--config FILE` option and one operand, in either order.
struct FileCommand {
  std::string config;
  std::string operand;
};

// Reads from argv[2], since argv[1] is the command. `what` names the operand in the messages, such
// as "destination". On success both fields are filled: a missing operand fails, and a missing
// configuration is looked up with FindConfig.
Result<FileCommand> ReadFileCommand(int argc, char** argv, std::string_view what) {
  FileCommand command;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--config") {
      if (i + 1 >= argc) return Fail(Error::Plain("--config needs a file"));
      // The increment consumes the file name, so the loop does not take it for the operand. In
      // `backup --config a.yaml out.db`, i goes from 2 to 3 here and the loop continues at 4 with
      // out.db. A repeated option replaces the earlier value.
      command.config = argv[++i];
    } else if (arg.starts_with("--config=")) {
      // 9 is the length of "--config=". With nothing after the sign the value stays empty and the
      // default search below applies.
      command.config = std::string(arg.substr(9));
    } else if (arg.starts_with("-") && arg != "-") {
      return Fail(Error::Plain(Sprintf("unknown option %s", std::string(arg))));
    } else if (command.operand.empty()) {
      command.operand = std::string(arg);
    } else {
      return Fail(Error::Plain(Sprintf("one %s only, not also %s", what, std::string(arg))));
    }
  }
  if (command.operand.empty()) return Fail(Error::Plain(Sprintf("the %s is missing", what)));
  // The search runs only after the operand is known to be present, so a missing operand is
  // reported first, even where no configuration exists.
  if (command.config.empty()) {
    auto found = FindConfig();
    if (!found) return Fail(found.error());
    command.config = *found;
  }
  return command;
}

int Backup(int argc, char** argv) {
  auto command = ReadFileCommand(argc, argv, "destination");
  if (!command) return UsageError(command.error().Text());
  auto config = ReadConfigFile(command->config);
  // A configuration that cannot be read counts as a usage error (status 2), which keeps status 1
  // for a copy that was tried and failed.
  if (!config) return UsageError(config.error().Text());
  auto copied = storage::BackupDatabase(config->Database, command->operand);
  if (!copied) {
    std::fprintf(stderr, "quorvel backup: %s\n", copied.error().Text().c_str());
    return 1;
  }
  std::printf("quorvel backup: wrote %s (%ju bytes)\n", copied->file.c_str(), copied->bytes);
  return 0;
}

int Restore(int argc, char** argv) {
  auto command = ReadFileCommand(argc, argv, "source");
  if (!command) return UsageError(command.error().Text());
  auto config = ReadConfigFile(command->config);
  if (!config) return UsageError(config.error().Text());
  auto restored = storage::RestoreDatabase(config->Database, command->operand);
  if (!restored) {
    // The message promises an unchanged database, which ties it to RestoreDatabase: a failure
    // there must leave the old file in place.
    std::fprintf(stderr, "quorvel restore: %s; nothing was changed\n",
                 restored.error().Text().c_str());
    return 1;
  }
  std::printf("quorvel restore: %s now holds the copy of %s", restored->file.c_str(),
              command->operand.c_str());
  // `kept` is empty when there is no replaced file to name; the line then ends after the source.
  if (!restored->kept.empty()) std::printf("; the replaced file is %s", restored->kept.c_str());
  std::printf("\n");
  return 0;
}

// What check-config found: errors stop start-up, warnings do not.
struct Findings {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// A file or folder the server will write: it exists and can be written, or its nearest existing
// folder can.
bool Writable(const fs::path& path) {
  std::error_code ec;
  fs::path at = path;
  // Climbs until something exists. For "logs/a.log" with no logs folder the path goes to "logs",
  // then to empty, which stands for the working directory below. The root is its own parent, so
  // the break keeps the loop from running forever there.
  while (!at.empty() && !fs::exists(at, ec)) {
    if (at == at.parent_path()) break;
    at = at.parent_path();
  }
  if (at.empty()) at = ".";
  // access() tests with the real user id, so the answer holds for the user who runs the check.
  return ::access(at.c_str(), W_OK) == 0;
}

void CheckDatabase(const DatabaseConfig& database, Findings& found) {
  if (database.CacheEntries < 0) {
    // No return follows, so a bad cache size does not hide a problem with the database itself.
    found.errors.push_back(Sprintf("database.CacheEntries must be 0 (no cache) or more, not %d",
                                   database.CacheEntries));
  }
  if (database.Type == "sqlite" || database.Type == "sqlcipher") {
    std::string file = storage::SqliteFile(database.Path);
    if (file.empty()) return;
    std::error_code ec;
    // A missing file is not opened; only the access to its folder is tested, so the check itself
    // creates nothing. For a bare file name the parent path is empty and Writable tests the
    // working directory.
    if (!fs::exists(file, ec)) {
      if (!Writable(fs::path(file).parent_path())) {
        found.errors.push_back(Sprintf(
            "database.Path: %s does not exist and cannot be created here (no write access)", file));
      }
      return;
    }
    // Write access is tested only once the probe has succeeded, so one file yields at most one
    // finding.
    if (auto opened = storage::ProbeDatabaseFile(database); !opened) {
      found.errors.push_back(Sprintf("database.Path: %s", opened.error().Text()));
    } else if (::access(file.c_str(), W_OK) != 0) {
      found.errors.push_back(Sprintf("database.Path: %s cannot be written by this user", file));
    }
    return;
  }
  // Other types have no local file to look at here, so the check makes a real connection and
  // closes it again; the failure's text becomes the finding.
  auto db = storage::OpenDatabase(database);
  if (!db) {
    found.errors.push_back(db.error().Text());
    return;
  }
  (void)(*db)->Close();
}

void CheckServer(const Config& config, Findings& found) {
  http::ConfigFindings server = http::CheckServerConfig(config.Server);
  found.errors.insert(found.errors.end(), server.errors.begin(), server.errors.end());
  found.warnings.insert(found.warnings.end(), server.warnings.begin(), server.warnings.end());
  // The same function serves start-up, so its errors and warnings are taken over as they are and
  // both places judge a key alike.
  KeyFindings key = CheckSigningKey(config.Server.JWTSigningKey);
  found.errors.insert(found.errors.end(), key.errors.begin(), key.errors.end());
  found.warnings.insert(found.warnings.end(), key.warnings.begin(), key.warnings.end());
  const std::string& log = config.Server.LogDestination;
  // An empty destination or CA file counts as not set and is skipped. The log must be writable,
  // the CA file only readable.
  if (!log.empty() && !Writable(log)) {
    found.errors.push_back(
        Sprintf("server.LogDestination: %s cannot be written by this user", log));
  }
  const std::string& ca = config.Cloud.CAFile;
  if (!ca.empty() && ::access(ca.c_str(), R_OK) != 0) {
    found.errors.push_back(Sprintf("cloud.CAFile: %s cannot be read", ca));
  }
}

int CheckConfig(int argc, char** argv) {
  if (argc > 3) return UsageError("check-config takes one configuration file at most");
  std::string file;
  if (argc == 3) {
    file = argv[2];
  } else {
    // Finding no file at all is a usage error (2), whereas a file that is named or found but
    // cannot be read is a finding of the check (1).
    auto found = FindConfig();
    if (!found) return UsageError(found.error().Text());
    file = *found;
  }
  auto config = ReadConfigFile(file);
  if (!config) {
    std::printf("error: %s\n%s: 1 error\n", config.error().Text().c_str(), file.c_str());
    return 1;
  }
  Findings found;
  CheckServer(*config, found);
  CheckDatabase(config->Database, found);
  for (const auto& error : found.errors) std::printf("error: %s\n", error.c_str());
  for (const auto& warning : found.warnings) std::printf("warning: %s\n", warning.c_str());
  std::printf("%s: %zu error%s, %zu warning%s\n", file.c_str(), found.errors.size(),
              found.errors.size() == 1 ? "" : "s", found.warnings.size(),
              found.warnings.size() == 1 ? "" : "s");
  // Warnings leave the status at 0, so a script that tests it stops only on errors.
  return found.errors.empty() ? 0 : 1;
}

}  // namespace

KeyFindings CheckSigningKey(const std::string& key) {
  // What config/example.yaml holds until scripts/run.sh or the package replaces it.
  constexpr std::string_view kExampleSigningKey = "__GENERATED_AT_FIRST_RUN__";
  constexpr std::size_t kShortSigningKey = 32;
  KeyFindings found;
  // Compared before the length: the example's text is 26 bytes long and would otherwise only earn
  // the short-key warning, which does not stop start-up.
  if (key == kExampleSigningKey) {
    found.errors.emplace_back(
        "server.JWTSigningKey is the placeholder of the example configuration: set a long random "
        "key of your own (scripts/run.sh writes one into config/default.yaml on its first run)");
  } else if (key.empty()) {
    found.warnings.emplace_back(
        "server.JWTSigningKey is empty: no access token can be issued or accepted, so logins and "
        "every administrator route will fail until a key is set in the configuration");
  } else if (key.size() < kShortSigningKey) {
    // The limit counts bytes: 31 gives this warning, 32 gives none. The messages leave out the key
    // itself, since they end up in printed output.
    found.warnings.emplace_back(
        "server.JWTSigningKey is shorter than 32 bytes: a short key can be guessed, and whoever "
        "guesses it can make administrator tokens; use a long random key");
  }
  return found;
}

Result<std::string> FindConfig() {
  for (const char* candidate :
       {"./config/default.yaml", "default.yaml", "/etc/quorvel/quorvel.yaml"}) {
    struct stat info{};
    // stat only shows that the path exists; whether it can be read and parsed turns up when it is
    // loaded. The first two candidates depend on the working directory.
    if (::stat(candidate, &info) == 0) return std::string(candidate);
  }
  return Fail(
      Error::Plain("default.yaml was not found; run quorvel with a path to the config, eg. quorvel "
                   "config.yaml"));
}

std::optional<int> RunCommand(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  std::string_view command = argv[1];
  if (command == "--version" || command == "-v") {
    std::printf("quorvel %s\n", std::string(kVersion).c_str());
    return 0;
  }
  if (command == "--help" || command == "-h") {
    std::printf("%s", kUsage);
    return 0;
  }
  if (command == "backup") return Backup(argc, argv);
  if (command == "restore") return Restore(argc, argv);
  if (command == "check-config") return CheckConfig(argc, argv);
  // Tested after the known options, so that a mistyped one is refused rather than taken for a
  // configuration file.
  if (command.starts_with("-"))
    return UsageError(Sprintf("unknown option %s", std::string(command)));
  // Any other word is left to the caller as a configuration file. A file named like a command,
  // such as "backup", has to be given as "./backup".
  return std::nullopt;
}

}  // namespace quorvel
