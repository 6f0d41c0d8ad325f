// The failures every layer of the service shares.
#pragma once

#include <stdexcept>

namespace kestro::service {

// A failure of the service itself (no data folder, a file that cannot be written).
class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request the service refuses (400), with a text naming the first thing that is wrong.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised inside long operations once the run's stop flag is set.
class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("Backup stopped by user") {}
};

}  // namespace kestro::service
