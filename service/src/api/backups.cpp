// POST /api/backup (streamed, or started by run id), POST /api/backup/stop/<id>,
// GET /api/backup/runs
#include <chrono>
#include <memory>

#include "api/reply.hpp"
#include "api/routes.hpp"
#include "records/backup_request.hpp"

namespace kestro::service {

// Registers the three backup routes; each handler is wrapped by guarded with api.logs and captures
// a copy of api.
void add_backup_routes(Router& router, const Api& api) {
  router.post("/api/backup", guarded(api.logs, [api](const Request& req, Response& res) {
                const BackupRequest request = read_backup_request(parse_body(req.body));
                // With a runId parameter the run starts under that id and the reply is an
                // immediate 202 with no stream.
                if (req.has_param("runId")) {
                  auto run = api.runs.start(request, req.get_param_value("runId"), "Manual");
                  reply_message(res, 202, "Backup started as run " + run->id);
                  return;
                }
                // Without runId the run starts under an empty id, and its events are streamed back
                // as server-sent events.
                auto run = api.runs.start(request, "", "Manual", true);
                struct Cursor {
                  std::size_t seen = 0;
                };
                // The shared Cursor survives across calls of the stream callback and counts the
                // events already written, so that each call asks only for newer ones.
                auto cursor = std::make_shared<Cursor>();
                // No caching and no proxy buffering, so that each event reaches the client as it
                // happens.
                res.set_header("Cache-Control", "no-cache");
                res.set_header("X-Accel-Buffering", "no");
                res.set_stream(
                    "text/event-stream",
                    [&runs = api.runs, run, cursor](StreamSink& sink) {
                      bool finished = false;
                      const auto events =
                          runs.wait_events(*run, cursor->seen, finished, std::chrono::milliseconds(500));
                      for (const auto& e : events) {
                        const std::string line =
                            "data: " + e.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n\n";
                        // A reader that went away ends only the stream, never the run.
                        if (!sink.write(line.data(), line.size())) return false;
                        // The cursor advances only after a successful write, so an event is never
                        // counted without being sent.
                        ++cursor->seen;
                      }
                      // done is called only after every event of the finished run has been written
                      // in this call.
                      if (finished) sink.done();
                      return true;
                    },
                    [&runs = api.runs, run] { runs.release_events(*run); });
              }));
  router.post(R"(/api/backup/stop/(.+))", guarded(api.logs, [api](const Request& req, Response& res) {
                // The run id is the regex capture of everything after "/stop/".
                const std::string id = req.matches[1];
                // Maps each StopResult to a status: 200 while stopping, 404 for an unknown id, 409
                // for a run that is not running.
                switch (api.runs.stop(id)) {
                  case RunManager::StopResult::Stopping:
                    reply_message(res, 200, "Stopping run " + id);
                    break;
                  case RunManager::StopResult::NotFound:
                    reply_message(res, 404, "No run with the id " + id);
                    break;
                  case RunManager::StopResult::NotRunning:
                    reply_message(res, 409, "The run " + id + " is not running");
                    break;
                }
              }));
  // Replies 200 with the runs that api.runs.list returns.
  router.get("/api/backup/runs",
             guarded(api.logs, [api](const Request&, Response& res) { reply(res, 200, api.runs.list()); }));
}

}  // namespace kestro::service
