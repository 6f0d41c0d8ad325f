/*
 * Turns the command line into a port and a token. take_arguments copies argv and blanks each token
 * value in place. read_arguments then checks the copies, so the token survives only in the
 * returned strings.
 */
#include "app/arguments.hpp"

#include <cstring>

namespace kestro::service {

std::vector<std::string> take_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    // argv[i] has already been copied above, so zeroing its strlen bytes loses nothing. argv[0] is
    // never compared, because the check starts at i == 2.
    if (i > 1 && std::strcmp(argv[i - 1], "--token") == 0) {
      std::memset(argv[i], 0, std::strlen(argv[i]));
    }
  }
  return args;
}

std::optional<Arguments> read_arguments(const std::vector<std::string>& args, std::string& error) {
  std::optional<int> port;
  std::optional<std::string> token;
  auto wrong = [&error](const std::string& message) {
    error = message;
    return std::nullopt;
  };
  // Arguments come strictly as flag-value pairs, and the value is taken whatever it looks like.
  // For example, "--port --token" gives --port the value "--token", which then fails the digit
  // check.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg != "--port" && arg != "--token") return wrong("unknown argument \"" + arg + "\"");
    if (i + 1 >= args.size()) return wrong(arg + " needs a value");
    const std::string value = args[++i];
    if (arg == "--port") {
      if (port) return wrong("--port given twice");
      // Empty values and values over five characters are refused before std::stoi, which would
      // throw on them. "99999" does reach stoi and is refused as above 65535.
      if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(value) < 1 || std::stoi(value) > 65535) {
        return wrong("--port must be a number from 1 to 65535, not \"" + value + "\"");
      }
      port = std::stoi(value);
    } else {
      if (token) return wrong("--token given twice");
      // The shell makes 32 letters and digits; anything shorter than 16 is no secret.
      const bool ok =
          value.size() >= 16 && value.size() <= 256 &&
          value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
              std::string::npos;
      if (!ok) return wrong("--token must be 16 to 256 letters and digits");
      token = value;
    }
  }
  if (!port) return wrong("--port is missing");
  if (!token) return wrong("--token is missing");
  return Arguments{*port, *token};
}

}  // namespace kestro::service
