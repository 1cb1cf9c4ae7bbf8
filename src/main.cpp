// Start-up and shutdown of the server process.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/config.h"
#include "base/format.h"
#include "base/log.h"
#include "cloud/license_client.h"
#include "commands.h"
#include "core/services.h"
#include "core/version.h"
#include "http/server.h"
#include "scheduler/cron_manager.h"
#include "storage/connect.h"
#include "storage/migrations.h"
#include "storage/sqlite_backup.h"

namespace quorvel {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);
// How long a halted job run may take to reach its next licence.
constexpr auto kHaltGrace = std::chrono::seconds(3);

std::string LogMode() {
  const char* value = std::getenv("LOG_OUTPUT");
  std::string mode = value != nullptr ? value : "";
  std::ranges::transform(mode, mode.begin(), [](unsigned char c) { return std::tolower(c); });
  return mode;
}

int Run(int argc, char** argv) {
  if (auto ended = RunCommand(argc, argv)) return *ended;
  // Interrupt and terminate are taken by the main task alone: every later thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ::tzset();  // log lines carry the host's local time
  log::Std("Version: " + std::string(kVersion));

  std::string config_path;
  if (argc > 1) {
    config_path = argv[1];
  } else {
    auto found = FindConfig();
    if (!found) log::Fatal(found.error().Text());
    config_path = *found;
  }
  const Config& config = LoadConfig(config_path);

  std::string_view level = config.Server.Verbose ? log::kVerbose : log::kNormal;
  if (auto setup = log::Setup(level, LogMode(), config.Server.LogDestination); !setup) {
    log::Std(setup.error().Text());
    log::Fatal("Failed to start logger");
  }

  if (config.Database.CacheEntries < 0) {
    log::Fatal(Sprintf("database.CacheEntries must be 0 (no cache) or more, not %d",
                       config.Database.CacheEntries));
  }
  ClockPtr clock = MakeSystemClock();
  auto connected = storage::Connect(config.Database);
  if (!connected) log::Fatal(connected.error().Text());
  const storage::DatabasePtr& db = *connected;
  // Keeps `quorvel restore` off the file while this server runs; released after the database is
  // closed (see DatabaseFileLock).
  auto file_lock = storage::LockDatabaseFile(config.Database);
  if (!file_lock) log::Fatal(file_lock.error().Text());
  storage::DBStorage storage = storage::InitStorage(db, config, clock);
  // The outcome is not checked: start-up goes on with whatever settings row the database holds.
  (void)storage::StoreConfiguredCloudConfig(storage, config.Cloud);
  storage::SecondaryMigrations(storage);
  // The usage history is written once a second from here on, and once more at shutdown.
  storage.Usage().StartFlushing(storage);

  // The example configuration's placeholder is public: a server signing with it would accept
  // tokens anyone can make.
  KeyFindings key = CheckSigningKey(config.Server.JWTSigningKey);
  if (!key.errors.empty()) log::Fatal(key.errors.front());
  for (const auto& warning : key.warnings) log::Std("Warning: " + warning);
  // Set when shutdown's deadline has passed: exchanges of requests with the licensing service
  // still in progress end then (scheduled runs have a stop of their own). Until the deadline they
  // go on, so that an activation the service has already counted is still stored.
  static std::atomic<bool> stopping{false};
  cloud::TransportOptions transport;
  transport.CaFile = config.Cloud.CAFile;
  transport.Cancel = &stopping;
  auto services = std::make_shared<core::Services>(
      storage, clock, config.Server.JWTSigningKey,
      std::make_shared<cloud::CurlLicenseServiceFactory>(clock, transport),
      config.Server.ConfigPassphrase);

  auto cron = scheduler::CronManager::Initiate(storage, clock, services->Licensing);
  if (!cron) log::Fatal("Failed to schedule job: " + cron.error().Text());
  services->Schedule->Set(*cron);
  log::Info("setup", "Cron scheduler started");

  auto server = http::Server::New(config.Server, services);
  if (!server) log::Fatal("Server error: " + server.error().Text());

  log::Std(Sprintf("Starting server on :%s%s", config.Server.Port,
                   (*server)->Secure() ? " (HTTPS)" : ""));
  auto port = (*server)->Listen(config.Server.Port);
  if (!port) log::Fatal("Server error: " + port.error().Text());
  log::Info("setup", "Listening on :%d", *port);

  std::thread serving([&server] {
    if (auto served = (*server)->Serve(); !served)
      log::Fatal("Server error: " + served.error().Text());
  });

  // SIGHUP (logrotate, systemctl reload): the log file is opened again by its name and the TLS
  // files are loaded again; connections and requests go on. Interrupt and terminate stop.
  int received = 0;
  while (sigwait(&signals, &received) == 0 && received == SIGHUP) {
    if (auto reopened = log::Reopen(); !reopened) {
      log::Std("SIGHUP: the log file was not reopened: " + reopened.error().Text());
    }
    if ((*server)->Secure()) {
      if (auto reloaded = (*server)->ReloadTls(); !reloaded) {
        log::Std("SIGHUP: the TLS certificate was not reloaded, the old one stays in use: " +
                 reloaded.error().Text());
      } else {
        log::Std("SIGHUP: TLS certificate reloaded");
      }
    }
    log::Info("setup", "SIGHUP: log file reopened");
  }

  log::Info("shutdown", "signal received");
  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  (*cron)->Stop();
  auto shut = (*server)->Shutdown(deadline);
  if (!shut) {
    stopping = true;
    log::Error(Error::Wrap(shut.error(), "Server shutdown error: %w"), "Shutdown");
  }
  log::Info("shutdown", "shutdown complete");

  // A job run still in progress uses the database: the database is closed only once none is.
  // Runs get until the deadline to end on their own; then they stop before their next licence.
  bool jobs_ended = (*cron)->Wait(deadline);
  if (!jobs_ended) {
    log::Info("shutdown", "stopping the scheduled runs still in progress");
    (*cron)->Halt();
    jobs_ended = (*cron)->Wait(std::chrono::steady_clock::now() + kHaltGrace);
  }
  if (!shut || !jobs_ended) {
    // Requests still running hold the serving task; the process ends without waiting for them.
    storage.Usage().StopFlushing();
    if (jobs_ended) (void)db->Close();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  serving.join();
  storage.Usage().StopFlushing();
  (void)db->Close();
  return 0;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) { return quorvel::Run(argc, argv); }
