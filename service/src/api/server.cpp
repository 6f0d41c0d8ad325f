/*
 * Runs the backup service's local HTTP API: Service::Impl owns the token, the logs, the
 * data-folder store, the run manager, the scheduler and the guarded server, built in that order
 * because each later one takes earlier ones. Its constructor registers every route through
 * routes(), so the server is complete before bind(). Handlers go through guarded(), which turns
 * exceptions into 400 or 500 replies, and POST and DELETE routes also through reading(), which
 * reads a body only when one was announced. serve() starts the scheduler, blocks in the server
 * until stop(), then stops the scheduler and shuts down the runs.
 */
#include "api/server.hpp"

#include <httplib.h>
#include <sys/stat.h>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/logs.hpp"
#include "core/text.hpp"
#include "engines/registry.hpp"
#include "engines/source.hpp"
#include "http/guarded_server.hpp"
#include "records/records.hpp"
#include "runs/runs.hpp"
#include "runs/scheduler.hpp"
#include "state/data_folder.hpp"
#include "stores/destination.hpp"

namespace kestro::service {
namespace {

// The origin of the shell's page protocol; only it may read the answers in a browser.
constexpr const char* kPageOrigin = "app://localhost";
// Both the pre-routing check and the server's own 401 body answer with this text, so a refused
// token reads the same at either step.
constexpr const char* kUnauthorized = "Unauthorized: the X-Kestro-Auth header is missing or wrong";

// A schedule is known by its database's name. A configuration given only as a connection
// string names its database inside the string, so the database the string connects to names
// the schedule; it is kept in "database", which a connection string's own mode never reads.
void name_schedule_by_connection(ojson& request) {
  // Returns without change for a config that is not an object or whose connectionString is missing
  // or empty; the caller's next check then decides.
  ojson& config = request["config"];
  if (!config.is_object() || config.value("connectionString", std::string()).empty()) return;
  std::string name;
  try {
    // This opens a real connection to the database; a SourceError from it becomes a BadRequest
    // whose text says why the schedule could not be named.
    name = open_source(config)->database_name();
  } catch (const SourceError& e) {
    throw BadRequest(std::string("The schedule is named after its database, which could not be read: ") +
                     e.what());
  }
  // An empty name leaves config.database unset, so the caller refuses the schedule with its own
  // message.
  if (!name.empty()) config["database"] = name;
}

// An error names no absolute path inside the service's data folder: a file there is named by
// its name alone, the folder itself as "the service's data folder".
std::string without_data_folder(std::string text) {
  std::string folder;
  try {
    // If the data folder cannot be found the text goes out unchanged, so a reply never fails over
    // this.
    folder = data_folder().string();
  } catch (const std::exception&) {
    return text;
  }
  // With folder /d, "cannot open /d/state.json" becomes "cannot open state.json" in the first
  // pass, and any bare "/d" still left becomes the phrase in the second.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{folder + "/", ""},
                                 std::pair<std::string, std::string>{folder, "the service's data folder"}}) {
    // The search resumes after the inserted text, so replaced text is never matched again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

void reply(httplib::Response& res, int status, ojson body) {
  // Only error statuses are scrubbed; a 200 such as "Logs saved to /path" keeps the path it names.
  if (status >= 400 && body.is_object() && body.contains("message") && body["message"].is_string()) {
    body["message"] = without_data_folder(body["message"].get<std::string>());
  }
  res.status = status;
  // Invalid UTF-8 in a string is replaced during dump instead of making it throw, and non-ASCII
  // text is written as is.
  res.set_content(body.dump(-1, ' ', false, ojson::error_handler_t::replace), "application/json");
}

void reply_message(httplib::Response& res, int status, const std::string& message) {
  reply(res, status, message_reply(message));
}

}  // namespace

struct Service::Impl {
  // Members are built in declaration order; the admission lambda captures this and reads token,
  // which is already set by the time the server is built.
  Impl(std::string t, const userkey::DeferredProtector& protector)
      : token(std::move(t)),
        logs(data_folder() / "logs"),
        store(data_folder(), protector, logs),
        runs(store, logs),
        scheduler(store, runs, logs),
        server(
            ServerLimits{}, "X-Kestro-Auth",
            [this](std::string_view method, std::string_view credential) {
              // The preflight of the page's own streaming request carries no token.
              return method == "OPTIONS" || constant_time_equal(credential, token);
            },
            [](int status, const std::string& reason) {
              // A 401 from the server always carries kUnauthorized; any other status carries the
              // reason the server gives.
              return message_reply(status == 401 ? kUnauthorized : reason)
                  .dump(-1, ' ', false, ojson::error_handler_t::replace);
            },
            {{"Access-Control-Allow-Origin", kPageOrigin}, {"Vary", "Origin"}}) {
    // The token is registered as a secret of the logs for the whole life of the service.
    logs.add_secret(token);
    // Routes are installed here, before bind() or serve() can run.
    routes();
  }

  // Declaration order is construction order: logs must precede store, store and logs precede runs,
  // and all three precede scheduler, because each is passed the earlier ones in the constructor.
  std::string token;
  Logs logs;
  DataFolder store;
  RunManager runs;
  Scheduler scheduler;
  // Declared last, so it is destroyed first, before the runs and store its handlers reach through
  // this.
  GuardedServer server;

  // Runs the handler; a BadRequest becomes a 400 with its text.
  template <typename F>
  httplib::Server::Handler guarded(F handler) {
    // The returned handler captures this to reach logs, so it must not outlive the Impl; a thrown
    // value not derived from std::exception passes on to the server's exception handler.
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      try {
        handler(req, res);
      } catch (const BadRequest& e) {
        reply_message(res, 400, e.what());
      } catch (const SourceError& e) {
        reply_message(res, 400, e.what());
      } catch (const std::exception& e) {
        // Only unexpected failures are logged, with method and path; the 400s are answered without
        // a log line.
        logs.error(std::string("request ") + req.method + " " + req.path + " failed: " + e.what());
        reply_message(res, 500, std::string("Internal error: ") + e.what());
      }
    };
  }

  // POST and DELETE requests without Content-Length or Transfer-Encoding have an empty body
  // (HTTP/1.1), but the HTTP library would wait for the connection to close to read one and then
  // answer 400. Routes therefore read the body themselves, and only when one was announced.
  template <class F>
  httplib::Server::HandlerWithContentReader reading(F handler) {
    // The handler is wrapped in guarded() first, so the body is read outside the guard and handled
    // inside it.
    auto inner = guarded(std::move(handler));
    return
        [inner](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
          // Neither header means an empty body, and the request goes on as it is; e.g. DELETE
          // /api/schedules/x with no body headers is answered at once.
          if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
            inner(req, res);
            return;
          }
          // req is const, so the body is put into a copy of the request.
          httplib::Request with_body = req;
          std::string body;
          // The whole body is collected in memory; returning true asks for the next piece.
          content([&body](const char* data, size_t size) {
            body.append(data, size);
            return true;
          });
          with_body.body = std::move(body);
          inner(with_body, res);
        };
  }

  // The body is validated by read_connection_config first; when this build does not serve the
  // kind, a 501 is written, ok is false, and the caller must return without writing another reply.
  ojson connection_or_501(const httplib::Request& req, httplib::Response& res, bool& ok) {
    ojson config = read_connection_config(parse_body(req.body), "the request body");
    const std::string kind = config["databaseType"].get<std::string>();
    ok = is_served_kind(kind);
    if (!ok) reply_message(res, 501, not_supported_kind(kind));
    return config;
  }

  // The Connect test: 200 when the store was logged in to and written; 400 for settings that
  // cannot work, 502 when the store refused or failed, 501 for stores this build cannot reach.
  void test_remote_store(const ojson& options, httplib::Response& res) {
    // A missing cloudProvider counts as ftp; only ftp, sftp and s3 reach open_remote_store, any
    // other name gets a 501.
    const std::string provider = options.value("cloudProvider", std::string("ftp"));
    if (provider != "ftp" && provider != "sftp" && provider != "s3") {
      reply_message(res, 501, unsupported_store_message(provider));
      return;
    }
    std::vector<std::string> secrets;
    // The non-empty password and secretKey of the credentials are registered with the logs for the
    // span of this test.
    if (options.contains("cloudCredentials")) {
      for (const char* k : {"password", "secretKey"}) {
        const std::string v = options["cloudCredentials"].value(k, std::string());
        if (!v.empty()) secrets.push_back(v);
      }
    }
    for (const auto& s : secrets)
      logs.add_secret(s);
    // Its destructor removes those secrets again on every way out, early returns and exceptions
    // alike; it refers to secrets, which is declared before it and so outlives it.
    struct Forget {
      Logs& logs;
      const std::vector<std::string>& secrets;
      ~Forget() {
        for (const auto& s : secrets)
          logs.remove_secret(s);
      }
    } forget{logs, secrets};
    // A stop flag that nothing in this test ever sets.
    const std::atomic<bool> never_stopped{false};
    std::unique_ptr<Destination> remote;
    try {
      // A RemoteError here means the settings themselves cannot work and is answered 400; other
      // exceptions reach guarded() and become a 500.
      remote = open_remote_store(options, store.folder(), never_stopped);
    } catch (const RemoteError& e) {
      reply_message(res, 400, e.what());
      return;
    }
    try {
      // A RemoteError from the probe is the store's refusal or failure: it is logged as a warning
      // with the store's location and answered 502.
      remote->probe();
    } catch (const RemoteError& e) {
      logs.warn("Connect test of " + remote->location() + " failed: " + e.what());
      reply_message(res, 502, e.what());
      return;
    }
    logs.info("Connect test of " + remote->location() + " passed");
    reply_message(res, 200, "Connection successful: " + remote->describe() + " can be written");
  }

  void routes() {
    // Set as default headers, so the routes do not set them one by one.
    server.set_default_headers({{"Access-Control-Allow-Origin", kPageOrigin}, {"Vary", "Origin"}});

    // Runs before any route: Handled ends the request with what is in res, Unhandled goes on to
    // routing.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "OPTIONS") {
        // The preflight of the page's own streaming request carries no token.
        res.status = 204;
        // The preflight answer allows the methods and the two headers the page sends, and
        // Access-Control-Max-Age lets the browser reuse it for 600 seconds.
        res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Content-Type, X-Kestro-Auth");
        res.set_header("Access-Control-Max-Age", "600");
        return httplib::Server::HandlerResponse::Handled;
      }
      // Every request other than OPTIONS, unknown paths included, must carry the exact token in
      // X-Kestro-Auth or it gets 401 before any route is matched.
      if (!constant_time_equal(req.get_header_value("X-Kestro-Auth"), token)) {
        reply_message(res, 401, kUnauthorized);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    // A body is filled in only when none was written, so a message from a route, such as the 404
    // for an unknown run, is kept; an unmatched path gets "No such endpoint".
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      if (res.body.empty()) {
        reply_message(res, res.status,
                      res.status == 404 ? "No such endpoint: " + req.method + " " + req.path
                                        : "The request failed with status " + std::to_string(res.status));
      }
    });
    server.set_exception_handler(
        [this](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
          // Stays "unknown error" for a thrown value not derived from std::exception, and for an
          // empty pointer.
          std::string what = "unknown error";
          try {
            if (ep) std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          logs.error("internal error: " + what);
          reply_message(res, 500, "Internal error: " + what);
        });

    // ---- schedules ----
    server.Get("/api/schedules", guarded([this](const httplib::Request&, httplib::Response& res) {
                 ojson list = ojson::array();
                 // Each stored request is listed as it was saved, in the order the store gives.
                 for (const auto& s : store.schedules())
                   list.push_back(s.request);
                 reply(res, 200, list);
               }));
    server.Post(
        "/api/schedule", reading([this](const httplib::Request& req, httplib::Response& res) {
          // Checks run in this order: a schedule type other than none, a time, then a name; a
          // failed check throws BadRequest and nothing is saved.
          ojson request = read_backup_request(parse_body(req.body));
          const RunOptions o = run_options(request);
          if (o.schedule_type == "none") {
            throw BadRequest(
                "options.schedule.type must be \"daily\", \"weekly\" or \"monthly\" to save a schedule");
          }
          if (o.schedule_time.empty()) throw BadRequest("options.schedule.time is missing (HH:MM)");
          // A database is opened only when the request names none itself; e.g. a config with only
          // a connectionString takes the name of the database it connects to.
          if (schedule_name(request).empty()) name_schedule_by_connection(request);
          if (schedule_name(request).empty()) {
            throw BadRequest("config.database or config.filePath must name the database of the schedule");
          }
          store.save_schedule(request, now());
          logs.info("Schedule saved: " + o.schedule_type + " at " + o.schedule_time + " for " +
                    schedule_name(request));
          reply_message(res, 200, "Schedule saved");
        }));
    // Registered through reading() so that a DELETE without an announced body is answered at once.
    server.Delete(R"(/api/schedules/(.+))",
                  reading([this](const httplib::Request& req, httplib::Response& res) {
                    const std::string name = req.matches[1];
                    // The count removed; zero means no schedule had that name and the answer is
                    // 404.
                    const std::size_t removed = store.remove_schedules(name);
                    if (removed == 0) {
                      reply_message(res, 404, "No schedule named " + name);
                      return;
                    }
                    logs.info("Schedule removed: " + name);
                    reply_message(res, 200, "Schedule removed");
                  }));

    // ---- runs ----
    server.Post("/api/backup", reading([this](const httplib::Request& req, httplib::Response& res) {
                  ojson request = read_backup_request(parse_body(req.body));
                  // With a runId query parameter the run starts under that id and the reply is a
                  // 202 at once, with no event stream.
                  if (req.has_param("runId")) {
                    auto run = runs.start(request, req.get_param_value("runId"), "Manual");
                    reply_message(res, 202, "Backup started as run " + run->id);
                    return;
                  }
                  // Without one, start is called with an empty id and a fourth argument true, and
                  // the run's events are streamed back as server-sent events in this reply.
                  auto run = runs.start(request, "", "Manual", true);
                  struct Cursor {
                    std::size_t seen = 0;
                  };
                  // The provider is called again and again for one reply, so the count of events
                  // already sent lives in a shared cursor; e.g. after 3 events are written, the
                  // next call asks for events from index 3 on.
                  auto cursor = std::make_shared<Cursor>();
                  res.set_header("Cache-Control", "no-cache");
                  // no-cache and X-Accel-Buffering: no keep caches and proxies from holding events
                  // back.
                  res.set_header("X-Accel-Buffering", "no");
                  res.set_chunked_content_provider(
                      "text/event-stream",
                      [this, run, cursor](std::size_t, httplib::DataSink& sink) {
                        bool finished = false;
                        const auto events =
                            runs.wait_events(*run, cursor->seen, finished, std::chrono::milliseconds(500));
                        for (const auto& e : events) {
                          // Each event is one server-sent event: "data: " plus the event's JSON on
                          // one line, then a blank line.
                          const std::string line =
                              "data: " + e.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n\n";
                          // A reader that went away ends only the stream, never the run.
                          if (!sink.write(line.data(), line.size())) return false;
                          // The cursor advances only after a successful write, so an event that
                          // was not written is never counted as sent.
                          ++cursor->seen;
                        }
                        // done() ends the chunked reply after the last events are written.
                        if (finished) sink.done();
                        return true;
                      },
                      [this, run](bool) { runs.release_events(*run); });
                }));
    server.Post(R"(/api/backup/stop/(.+))",
                reading([this](const httplib::Request& req, httplib::Response& res) {
                  const std::string id = req.matches[1];
                  // The three results map to 200, 404 for an unknown id and 409 for a run that is
                  // not running.
                  switch (runs.stop(id)) {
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
    server.Get("/api/backup/runs", guarded([this](const httplib::Request&, httplib::Response& res) {
                 reply(res, 200, runs.list());
               }));

    // ---- logs ----
    server.Get("/api/logs", guarded([this](const httplib::Request&, httplib::Response& res) {
                 ojson r = ojson::object();
                 r["logs"] = logs.read_app();
                 reply(res, 200, r);
               }));
    server.Get(R"(/api/logs/([A-Za-z0-9_-]{1,64}))",
               guarded([this](const httplib::Request& req, httplib::Response& res) {
                 // The id pattern allows 1 to 64 letters, digits, _ or -; a path with other
                 // characters matches no route.
                 const std::string id = req.matches[1];
                 if (!runs.exists(id)) {
                   reply_message(res, 404, "No run with the id " + id);
                   return;
                 }
                 ojson r = ojson::object();
                 // A known run whose log read_run does not return answers with an empty text.
                 r["logs"] = logs.read_run(id).value_or("");
                 reply(res, 200, r);
               }));
    server.Post("/api/logs/save", reading([this](const httplib::Request& req, httplib::Response& res) {
                  const ojson body = parse_body(req.body);
                  if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) {
                    throw BadRequest("path must be the text of the file to write the log to");
                  }
                  const fs::path path = body["path"].get<std::string>();
                  // A relative path is refused, so the file never lands relative to the service's
                  // working folder.
                  if (!path.is_absolute()) throw BadRequest("path must be an absolute file path");
                  struct stat st {};
                  // The parent must exist and be a folder; a stat that fails for any reason counts
                  // as missing.
                  if (::stat(path.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                    throw BadRequest("the folder " + path.parent_path().string() + " does not exist");
                  }
                  // An existing file there passes; only a folder at the path is refused.
                  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    throw BadRequest(path.string() + " is a folder");
                  }
                  try {
                    write_file_atomic(path, logs.read_app());
                  } catch (const ServiceError& e) {
                    throw BadRequest(e.what());
                  }
                  logs.info("Application log saved to " + path.string());
                  reply_message(res, 200, "Logs saved to " + path.string());
                }));

    // ---- connections ----
    server.Get("/api/credentials", guarded([this](const httplib::Request&, httplib::Response& res) {
                 reply(res, 200, store.credentials());
               }));
    server.Post("/api/credentials", reading([this](const httplib::Request& req, httplib::Response& res) {
                  // A body that read_connection_config refuses throws before anything is saved.
                  ojson config = read_connection_config(parse_body(req.body), "the request body");
                  store.save_credential(config);
                  // Only the database type is logged, none of the profile's fields.
                  logs.info("Connection profile saved for " + config["databaseType"].get<std::string>());
                  reply_message(res, 200, "Credentials saved");
                }));
    server.Post("/api/test-connection", reading([this](const httplib::Request& req, httplib::Response& res) {
                  bool ok = false;
                  ojson config = connection_or_501(req, res, ok);
                  if (!ok) return;
                  // open_source connects; a SourceError from it reaches guarded() and becomes a
                  // 400 with its text.
                  auto source = open_source(config);
                  // The message counts tables and views together, e.g. 3 tables and 2 views give
                  // "holds 5 tables and views".
                  const auto tables = source->tables_and_views();
                  ojson r = ojson::object();
                  r["message"] = "Connection successful: " + database_display_name(config) + " holds " +
                                 std::to_string(tables.size()) + " tables and views";
                  // databases is an array even when the source lists none.
                  r["databases"] = ojson::array();
                  for (const auto& name : source->databases())
                    r["databases"].push_back(name);
                  reply(res, 200, r);
                }));
    server.Post("/api/tables", reading([this](const httplib::Request& req, httplib::Response& res) {
                  bool ok = false;
                  ojson config = connection_or_501(req, res, ok);
                  if (!ok) return;
                  auto source = open_source(config);
                  ojson names = ojson::array();
                  // Only the names are returned, in the order the source lists them.
                  for (const auto& t : source->tables_and_views())
                    names.push_back(t.name);
                  reply(res, 200, names);
                }));
    server.Post("/api/table-data", reading([this](const httplib::Request& req, httplib::Response& res) {
                  const TableDataRequest r = read_table_data_request(parse_body(req.body));
                  // read_table_data_request has checked the body; the kind is then checked here,
                  // since connection_or_501 reads its config from the raw body.
                  const std::string kind = r.config["databaseType"].get<std::string>();
                  if (!is_served_kind(kind)) {
                    reply_message(res, 501, not_supported_kind(kind));
                    return;
                  }
                  auto source = open_source(r.config);
                  // A table the source cannot find gives 404 naming the table and the database,
                  // and nothing is read.
                  const auto table = source->find(r.table);
                  if (!table) {
                    reply_message(
                        res, 404,
                        "The table \"" + r.table + "\" does not exist in " + database_display_name(r.config));
                    return;
                  }
                  ojson page = ojson::object();
                  // page and page_size go to the source unchanged; totalRows is counted
                  // separately, so the page can show the range of all rows.
                  page["data"] = source->page(*table, r.page, r.page_size);
                  page["totalRows"] = source->total_rows(*table);
                  reply(res, 200, page);
                }));

    // ---- remote stores; the browser sign-in is not served by this build ----
    server.Post("/api/test-cloud-connection",
                reading([this](const httplib::Request& req, httplib::Response& res) {
                  // The body is validated as backup options, whose cloud settings the test uses.
                  const ojson options = read_backup_options(parse_body(req.body), "the request body");
                  test_remote_store(options, res);
                }));
    // The same handler serves both paths: a provider other than onedrive or gdrive is a 400, and a
    // known one a 501.
    for (const char* path : {"/api/auth/url", "/api/auth/status"}) {
      server.Get(path, guarded([](const httplib::Request& req, httplib::Response& res) {
                   const std::string provider = req.get_param_value("provider");
                   if (provider != "onedrive" && provider != "gdrive") {
                     throw BadRequest("provider must be \"onedrive\" or \"gdrive\"");
                   }
                   reply_message(res, 501,
                                 "Browser sign-in to " + provider_display_name(provider) +
                                     " is not supported by this build of the backup service");
                 }));
    }
  }
};

// Builds the whole Impl, so a failure in any member, such as finding the data folder, surfaces
// from this constructor.
Service::Service(std::string token, const userkey::DeferredProtector& protector)
    : impl_(std::make_unique<Impl>(std::move(token), protector)) {}

Service::~Service() = default;

// Binds to the loopback address only; false, with nothing logged, when bind_loopback fails.
bool Service::bind(int port) {
  if (!impl_->server.bind_loopback(port)) return false;
  impl_->logs.info("kestro-api listening on 127.0.0.1:" + std::to_string(port));
  return true;
}

void Service::serve() {
  // The scheduler is started just before serving, and server.serve() blocks until the server
  // stops.
  impl_->scheduler.start();
  impl_->server.serve();
  // The scheduler, which is given the run manager, is stopped before the runs are shut down.
  impl_->scheduler.stop();
  impl_->runs.shutdown();
  impl_->logs.info("kestro-api stopped");
}

// Only stops the server; the cleanup after it happens in the thread blocked in serve().
void Service::stop() { impl_->server.stop(); }

}  // namespace kestro::service
