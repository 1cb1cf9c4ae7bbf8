// The stand-in licensing service as a program, for tests that drive the server binary from
// outside (the browser tests). It prints its base URL on one line of standard output and serves
// until SIGTERM or SIGINT arrives or standard input closes.
//
//   fake_licensing_service --api-key KEY --shared-key KEY
//                          --license PRODUCT:LICENCE_KEY:ID[:SEATS] ...
//
// Each --license is activated, checked and deactivated for its key with a full activation answer:
// SEATS floating seats (3 unless given) and the answer's floating feature "seats".
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.h"

namespace {

struct Licence {
  std::string product, key;
  std::int64_t id = 0;
  int seats = 3;
};

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "fake_licensing_service: " << problem
            << "\nusage: fake_licensing_service --api-key KEY --shared-key KEY"
               " --license PRODUCT:LICENCE_KEY:ID[:SEATS] ...\n";
  std::exit(2);
}

// Parses a whole decimal number, or stops with the usage text.
long long Number(const std::string& text, const std::string& what) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) Usage(what + " is not a number: \"" + text + "\"");
  return value;
}

Licence ParseLicence(const std::string& spec) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t colon; (colon = spec.find(':', start)) != std::string::npos; start = colon + 1) {
    parts.push_back(spec.substr(start, colon - start));
  }
  parts.push_back(spec.substr(start));
  if (parts.size() < 3 || parts.size() > 4 || parts[0].empty() || parts[1].empty()) {
    Usage("--license wants PRODUCT:LICENCE_KEY:ID[:SEATS], got \"" + spec + "\"");
  }
  Licence licence{parts[0], parts[1], Number(parts[2], "licence ID")};
  if (parts.size() == 4) {
    long long seats = Number(parts[3], "seat count");
    if (seats < 1 || seats > 100000) Usage("seat count out of range: " + parts[3]);
    licence.seats = static_cast<int>(seats);
  }
  return licence;
}

}  // namespace

int main(int argc, char** argv) {
  std::string api_key, shared_key;
  std::vector<Licence> licences;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) Usage("missing value after " + arg);
    std::string value = argv[++i];
    if (arg == "--api-key") {
      api_key = value;
    } else if (arg == "--shared-key") {
      shared_key = value;
    } else if (arg == "--license") {
      licences.push_back(ParseLicence(value));
    } else {
      Usage("unknown option " + arg);
    }
  }
  if (api_key.empty() || shared_key.empty()) Usage("--api-key and --shared-key are required");

  // Blocked before the service starts its thread, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  quorvel::testing::FakeLicensingService service(api_key, shared_key);
  for (const Licence& licence : licences) {
    nlohmann::json answer =
        quorvel::testing::ActivationAnswer(licence.id, licence.product, licence.key);
    answer["floating_users"] = licence.seats;
    service.Answer("activate_license", licence.key, 200, answer.dump());
    service.Answer("check_license", licence.key, 200, answer.dump());
    service.Answer("deactivate_license", licence.key, 200, "");
  }
  std::cout << service.base_url() << std::endl;

  // A closed standard input (the parent went away) ends the program like a signal.
  std::thread([] {
    char buffer[256];
    while (true) {
      ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    kill(getpid(), SIGTERM);
  }).detach();

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
