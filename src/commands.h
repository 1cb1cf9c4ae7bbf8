// The program's command line: serving (the default), and the operator's commands that run and
// end without serving (backup, restore, check-config, --version, --help).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvel {

// The configuration file used when none is named: ./config/default.yaml, ./default.yaml, then the
// package's /etc/quorvel/quorvel.yaml, the first that exists.
Result<std::string> FindConfig();

// What start-up says of the token signing key: `errors` stop it (the example's placeholder, which
// anyone can read), `warnings` do not (an empty or short key). check-config reports the same.
struct KeyFindings {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
KeyFindings CheckSigningKey(const std::string& key);

// Runs the command `argv` names and returns its exit status; nullopt when `argv` asks to serve
// (no argument, or a configuration file).
std::optional<int> RunCommand(int argc, char** argv);

}  // namespace quorvel
