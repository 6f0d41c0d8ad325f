#include "engines/server_source.hpp"

#include <sys/stat.h>

namespace kestro::service {

fs::path ServerSource::native_backup(const NativeRequest& request, const std::atomic<bool>& stop,
                                     const StepFn& report, const LogFn& log) {
  report(5, "Writing the native dump...");
  const fs::path file = dump(request, stop, report, log);
  ::chmod(file.c_str(), 0600);
  log("INFO", "Native dump written (" + std::to_string(fs::file_size(file)) + " bytes)");
  return file;
}

}  // namespace kestro::service
