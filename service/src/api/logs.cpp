// GET /api/logs, GET /api/logs/<run id>, POST /api/logs/save
#include <sys/stat.h>

#include "api/reply.hpp"
#include "api/routes.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"

namespace kestro::service {

void add_log_routes(Router& router, const Api& api) {
  router.get("/api/logs", guarded(api.logs, [api](const Request&, Response& res) {
               ojson r = ojson::object();
               r["logs"] = api.logs.read_app(Logs::kAppLogAnswer);  // the newest part
               reply(res, 200, r);
             }));
  // The id is limited to 1 to 64 letters, digits, underscores or hyphens, so a path with any other
  // character matches no route.
  router.get(R"(/api/logs/([A-Za-z0-9_-]{1,64}))",
             guarded(api.logs, [api](const Request& req, Response& res) {
               const std::string id = req.matches[1];
               if (!api.runs.exists(id)) {
                 reply_message(res, 404, "No run with the id " + id);
                 return;
               }
               ojson r = ojson::object();
               // When read_run gives no text for a run that exists, the reply carries an empty
               // string rather than a 404.
               r["logs"] = api.logs.read_run(id).value_or("");
               reply(res, 200, r);
             }));
  router.post("/api/logs/save", guarded(api.logs, [api](const Request& req, Response& res) {
                const ojson body = parse_body(req.body);
                if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) {
                  throw BadRequest("path must be the text of the file to write the log to");
                }
                const fs::path path = body["path"].get<std::string>();
                if (!path.is_absolute()) throw BadRequest("path must be an absolute file path");
                struct stat st {};
                // The parent folder must already exist and be a folder; a stat that fails for any
                // reason counts as missing, e.g. /tmp/none/app.log is refused while /tmp/none is
                // absent.
                if (::stat(path.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                  throw BadRequest("the folder " + path.parent_path().string() + " does not exist");
                }
                // An existing file at the path passes this check; only a folder there is refused.
                if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                  throw BadRequest(path.string() + " is a folder");
                }
                try {
                  // A ServiceError from writing becomes a BadRequest, so the page gets a 400 with
                  // its text instead of a logged 500.
                  write_file_atomic(path, api.logs.read_app());
                } catch (const ServiceError& e) {
                  throw BadRequest(e.what());
                }
                api.logs.info("Application log saved to " + path.string());
                // A 200 is not an error status, so this message keeps the full path.
                reply_message(res, 200, "Logs saved to " + path.string());
              }));
}

}  // namespace kestro::service
