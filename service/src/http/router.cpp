/*
 * Hands a request to the first registered route whose method equals the request's and whose regex
 * matches the whole decoded path; the before hook may answer first, and no match leaves only
 * status 404 set.
 */
#include "http/router.hpp"

namespace kestro::service {

void Router::add(std::string method, const std::string& pattern, Handler h) {
  routes_.push_back({std::move(method), std::regex(pattern), std::move(h)});
}

void Router::handle(Request& req, Response& res) const {
  if (before_ && before_(req, res)) return;
  // A HEAD request is answered as its GET, without the body.
  const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
  for (const auto& r : routes_) {
    if (r.method != method) continue;
    std::smatch m;
    if (!std::regex_match(req.path, m, r.pattern)) continue;
    req.matches.assign(m.begin(), m.end());
    r.handler(req, res);
    return;
  }
  res.status = 404;
}

}  // namespace kestro::service
