/*
 * Builds the service's parts in one Impl and runs them. The HTTP server passes each request's
 * X-Kestro-Auth value and the token to admitted(), and hands admitted requests to the router,
 * whose routes share the token, logs, data folder and run manager. serve() starts the scheduler,
 * blocks in the server until stop(), then stops the scheduler and shuts down the runs.
 */
#include "app/service.hpp"

#include "api/routes.hpp"
#include "core/files.hpp"
#include "core/logs.hpp"
#include "http/guarded_server.hpp"
#include "http/router.hpp"
#include "runs/run_manager.hpp"
#include "runs/scheduler.hpp"
#include "state/data_folder.hpp"

namespace kestro::service {

// Members are built in declaration order, so the token, logs and router exist before the server
// whose callbacks use them, and the server is destroyed first.
struct Service::Impl {
  Impl(std::string t, const userkey::DeferredProtector& protector)
      : token(std::move(t)),
        logs(data_folder() / "logs"),
        store(data_folder(), protector, logs),
        runs(store, logs),
        scheduler(store, runs, logs),
        server(
            ServerLimits{}, "X-Kestro-Auth",
            [this](std::string_view method, std::string_view credential) {
              return admitted(token, method, credential);
            },
            server_reply_body, page_reply_headers(),
            [this](Request& req, Response& res) { answer(router, logs, req, res); }) {
    logs.add_secret(token);
    add_routes(router, Api{token, logs, store, runs});
  }

  std::string token;
  Logs logs;
  DataFolder store;
  RunManager runs;
  Scheduler scheduler;
  Router router;
  GuardedServer server;
};

Service::Service(std::string token, const userkey::DeferredProtector& protector)
    : impl_(std::make_unique<Impl>(std::move(token), protector)) {}

Service::~Service() = default;

bool Service::bind(int port) {
  if (!impl_->server.bind_loopback(port)) return false;
  impl_->logs.info("kestro-api listening on 127.0.0.1:" + std::to_string(port));
  return true;
}

void Service::serve() {
  impl_->scheduler.start();
  impl_->server.serve();
  // The scheduler is stopped before runs.shutdown(), so shutdown comes after the scheduler can
  // start nothing more.
  impl_->scheduler.stop();
  impl_->runs.shutdown();
  impl_->logs.info("kestro-api stopped");
}

void Service::stop() { impl_->server.stop(); }

}  // namespace kestro::service
