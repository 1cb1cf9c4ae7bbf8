// The program's command line: serving (the default), and the operator's commands that run and
// end without serving (backup, restore, check-config, --version, --help).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace quorvel {

// The configuration file used when none is named: ./config/default.yaml, ./default.yaml, then the
// package's /etc/quorvel/quorvel.yaml, the first that exists.
Result<std::string> FindConfig();

// Runs the command `argv` names and returns its exit status; nullopt when `argv` asks to serve
// (no argument, or a configuration file).
std::optional<int> RunCommand(int argc, char** argv);

}  // namespace quorvel
