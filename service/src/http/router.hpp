// The endpoints by method and path: a path is a pattern the whole of it must match, its
// groups handed to the handler in Request::matches.
#pragma once

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace kestro::service {

class Router {
 public:
  using Handler = std::function<void(Request&, Response&)>;

  void get(const std::string& pattern, Handler h) { add("GET", pattern, std::move(h)); }
  void post(const std::string& pattern, Handler h) { add("POST", pattern, std::move(h)); }
  void del(const std::string& pattern, Handler h) { add("DELETE", pattern, std::move(h)); }
  // Runs before any route; true when it answered the request itself.
  void before(std::function<bool(Request&, Response&)> h) { before_ = std::move(h); }
  // Answers the request: the first route of its method whose pattern matches the path; 404
  // with no body when none does.
  void handle(Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  void add(std::string method, const std::string& pattern, Handler h);

  std::vector<Route> routes_;
  std::function<bool(Request&, Response&)> before_;
};

}  // namespace kestro::service
