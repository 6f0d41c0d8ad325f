#pragma once
// The shell's own fixtures: a private environment with a stand-in service, and the shell built
// on the mock backend with a runtime whose clock the test moves.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assets.hpp"
#include "definition.hpp"
#include "desk/mock.hpp"
#include "service.hpp"
#include "startup.hpp"
#include "test_support/mock_app.hpp"
#include "test_support/sandbox.hpp"

namespace kestro::testing {

using test_support::ManualRuntime;

// A temporary HOME and XDG folders for one test, and no session bus, removed afterwards; bin()
// is where the shell looks for its service.
class TempEnv {
 public:
  TempEnv() {
    std::filesystem::create_directories(bin());
    sandbox_.forget_session_bus();
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path bin() const { return root() / "bin"; }

  // A stand-in service that records its arguments, one a line, and then waits to be killed.
  std::filesystem::path install_recording_service() const {
    auto path = bin() / kServiceName;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                               service_args_file().string() + ".tmp\"\nmv \"" + service_args_file().string() +
                               ".tmp\" \"" + service_args_file().string() + "\"\nexec sleep 600\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  std::filesystem::path service_args_file() const { return root() / "service-args"; }

 private:
  test_support::TempDir dir_{"kestro-shell-test"};
  test_support::HomeSandbox sandbox_{dir_.path()};
};

struct Shell {
  std::shared_ptr<desk::MockBackend> backend = std::make_shared<desk::MockBackend>();
  ManualRuntime runtime;
  std::optional<desk::App> app;
  std::string error;

  Shell(std::vector<std::string> args, const TempEnv& env) {
    auto builder = make_builder(ShellOptions{env.bin()});
    builder.runtime(runtime).args(std::move(args));
    auto built = builder.build(build_app_definition(assemble_embedded_assets()), backend);
    if (built)
      app = built.value();
    else
      error = built.error().message;
  }
  ~Shell() {
    // Leave no service behind, whatever the test did.
    if (!app) return;
    if (auto* holder = app->state().try_get<ServiceChildHolder>()) {
      std::lock_guard lock(holder->mutex);
      if (holder->child) (void)holder->child->kill();
    }
  }
};

}  // namespace kestro::testing
