// The runs of backups: each on its own thread, listed at once, followed live by
// the streaming reply, and kept in the history across restarts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/logs.hpp"
#include "records/backup_request.hpp"

#include "state/data_folder.hpp"

namespace kestro::service {

struct Run {
  // BackupRun fields
  std::string id, database_name, database_type, start_time, end_time, status, type, details;
  int progress = 0;
  std::string work_folder;  // temporary folder, removed if the service dies mid-run

  std::atomic<bool> stop{false};
  bool stopped_by_user = false;  // a stop request, not the service's end
  bool owned = false;            // started by this service (not read from the kept history)
  std::string owner;             // of another service's run: the id of the service that runs it
  // BackupProgressEvent, in order; kept only while a streaming reply follows the run.
  bool streamed = false;
  std::vector<ojson> events;
  bool finished = false;
};

class RunManager {
 public:
  RunManager(DataFolder& store, Logs& logs);
  ~RunManager();

  // Lists the run at once and starts it on its own thread. Empty id: a new one.
  // Throws BadRequest when the id is taken or malformed.
  // `streamed`: a reply will follow the run's events (see release_events).
  std::shared_ptr<Run> start(const BackupRequest& request, std::string id, const std::string& type,
                             bool streamed = false);
  // The streaming reply is over: the run's events are no longer kept.
  void release_events(Run& run);

  // The history, newest first, as BackupRun records.
  ojson list() const;
  bool exists(const std::string& id) const;

  enum class StopResult { Stopping, NotFound, NotRunning };
  StopResult stop(const std::string& id);

  // Waits for events after `seen`; returns the new ones and whether the run is over.
  std::vector<ojson> wait_events(const Run& run, std::size_t seen, bool& finished,
                                 std::chrono::milliseconds timeout) const;

  // Stops every run and waits for their threads.
  void shutdown();

 private:
  void execute(std::shared_ptr<Run> run, BackupRequest request);
  void event(Run& run, int progress, const std::string& status, bool complete, bool error);
  void persist(const Run& run);
  // Takes in what the kept history holds now (another service may have written to it).
  void refresh() const;
  void refresh_locked(const ojson& history);
  ojson record(const Run& run, bool internal) const;
  // Ends, in `history` and in the file, the runs left Running by a service that is gone, and
  // hands their partial folders to the cleaner. `at_start`: also those that name no service.
  void end_orphans(ojson& history, bool at_start);
  // The cleaner's thread: removes the partial folders of killed runs, one after the other.
  void clean_leftovers();

  DataFolder& store_;
  Logs& logs_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Run>> runs_;  // oldest first
  int active_ = 0;
  bool shutting_down_ = false;
  bool damaged_reported_ = false;
  std::set<std::string> unsaved_;  // runs whose last record could not be written to the history
  mutable std::mutex refresh_mutex_;
  mutable std::string history_stamp_;  // of runs.json when last read
  std::mutex cleaner_mutex_;
  std::condition_variable cleaner_wake_;
  std::vector<fs::path> leftovers_;
  bool cleaner_stopping_ = false;
  std::thread cleaner_;  // last: started once everything it uses is there
};

}  // namespace kestro::service
