// GET /api/schedules, POST /api/schedule, DELETE /api/schedules/<name>
#include "api/reply.hpp"
#include "api/routes.hpp"
#include "core/clock.hpp"
#include "engines/registry.hpp"
#include "records/backup_request.hpp"

namespace kestro::service {
namespace {

// A schedule is known by its database's name. A configuration given only as a connection
// string names its database inside the string, so the database the string connects to names
// the schedule; it is kept in "database", which a connection string's own mode never reads.
void name_schedule_by_connection(BackupRequest& request) {
  if (request.config.connection_string.value_or("").empty()) return;
  std::string name;
  try {
    name = open_source(request.config)->database_name();
  } catch (const SourceError& e) {
    throw BadRequest(std::string("The schedule is named after its database, which could not be read: ") +
                     e.what());
  }
  if (!name.empty()) request.name_database(name);
}

}  // namespace

void add_schedule_routes(Router& router, const Api& api) {
  router.get("/api/schedules", guarded(api.logs, [api](const Request&, Response& res) {
               ojson list = ojson::array();
               for (const auto& s : api.store.schedules())
                 list.push_back(s.request.to_record());
               reply(res, 200, list);
             }));
  router.post(
      "/api/schedule", guarded(api.logs, [api](const Request& req, Response& res) {
        BackupRequest request = read_backup_request(parse_body(req.body));
        const BackupOptions& o = request.options;
        if (o.schedule_type == "none") {
          throw BadRequest(
              "options.schedule.type must be \"daily\", \"weekly\" or \"monthly\" to save a schedule");
        }
        if (o.schedule_time.empty()) throw BadRequest("options.schedule.time is missing (HH:MM)");
        if (request.schedule_name().empty()) name_schedule_by_connection(request);
        if (request.schedule_name().empty()) {
          throw BadRequest("config.database or config.filePath must name the database of the schedule");
        }
        api.store.save_schedule(request, now());
        api.logs.info("Schedule saved: " + o.schedule_type + " at " + o.schedule_time + " for " +
                      request.schedule_name());
        reply_message(res, 200, "Schedule saved");
      }));
  router.del(R"(/api/schedules/(.+))", guarded(api.logs, [api](const Request& req, Response& res) {
               const std::string name = req.matches[1];
               const std::size_t removed = api.store.remove_schedules(name);
               if (removed == 0) {
                 reply_message(res, 404, "No schedule named " + name);
                 return;
               }
               api.logs.info("Schedule removed: " + name);
               reply_message(res, 200, "Schedule removed");
             }));
}

}  // namespace kestro::service
