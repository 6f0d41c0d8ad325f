// What the engines on a database server (PostgreSQL, MySQL and MariaDB, Firebird, ODBC)
// share: a native backup written by the server's own dump tool.
#pragma once

#include "engines/source.hpp"

namespace kestro::service {

class ServerSource : public Source {
 public:
  // Runs dump() between the steps every dump tool's backup shows.
  fs::path native_backup(const NativeRequest& request, const std::atomic<bool>& stop, const StepFn& report,
                         const LogFn& log) final;

 protected:
  // Writes the dump into request.folder with the engine's tool and returns its path.
  virtual fs::path dump(const NativeRequest& request, const std::atomic<bool>& stop, const StepFn& report,
                        const LogFn& log) = 0;
};

}  // namespace kestro::service
