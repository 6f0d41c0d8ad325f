// The backup service on 127.0.0.1: its data folder, logs, runs, scheduler and the endpoints
// on one HTTP server.
#pragma once

#include <memory>
#include <string>

#include "kestro/userkey.hpp"

namespace kestro::service {

class Service {
 public:
  Service(std::string token, const userkey::DeferredProtector& protector);
  ~Service();
  // Binds 127.0.0.1:port; false (with errno set by the socket call) when it cannot.
  bool bind(int port);
  // Serves until stop(); then stops the scheduler and every run.
  void serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::service
