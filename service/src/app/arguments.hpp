// The command line of kestro-api: --port N --token T, each once.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestro::service {

struct Arguments {
  int port = 0;
  std::string token;
};

// The arguments, copied; the value of every "--token" is wiped from the process's argument
// memory, which any local user can read (/proc/PID/cmdline), as soon as it is copied.
std::vector<std::string> take_arguments(int argc, char** argv);

// The port and the token, or nothing with `error` saying what is wrong.
std::optional<Arguments> read_arguments(const std::vector<std::string>& args, std::string& error);

}  // namespace kestro::service
