// Prints figures of api_request: the round trip through the dispatcher for a small reply and for
// a large one (a run history of 1,000 runs), each next to a plain libcurl request to the same
// server in the same run, and 200 concurrent calls of which 50 go to a request the service never
// answers.
//
//   bridge_bench [ROUND_TRIPS]
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <vector>

#include "bridge/api_request.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge_test_server.hpp"
#include "desk/mock.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double process_cpu_micros() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Stats {
  double median, mean, p99;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v)
    sum += x;
  return {v[v.size() / 2], sum / v.size(), v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

std::size_t discard(char*, std::size_t size, std::size_t n, void* body) {
  static_cast<std::string*>(body)->append(static_cast<std::size_t>(size * n), ' ');
  return size * n;
}

// A plain request: a new handle and a new connection, as api_request makes for every call.
bool plain_curl_get(const std::string& url) {
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return rc == CURLE_OK;
}

// The service's run history as the Control Center polls it: JSON text, mostly ASCII, with the
// quotation marks every JSON text is full of (each escaped in the reply) and some non-ASCII.
std::string run_history(int runs) {
  std::string out = "[";
  for (int i = 0; i < runs; ++i) {
    if (i) out += ",";
    const std::string n = std::to_string(i);
    out += R"({"id":"r)" + n + R"(","databaseName":"shop-)" + std::to_string(i % 200) +
           R"(.db","databaseType":"SQLite","startTime":"2026-01-01T00:00:00.000Z",)"
           R"("endTime":"2026-01-01T00:00:02.000Z","status":"Completed","progress":100,"type":"Scheduled",)"
           R"("details":"Backup completed successfully: /srv/sauvegardes/caf\u00e9/)" +
           (i % 10 ? std::string("shop.zip") : std::string("bo\xC3\xAEte-\xE2\x82\xAC.zip")) + "\"}";
  }
  return out + "]";
}

// The round trip through the dispatcher against a plain libcurl request to the same server,
// alternated call by call so that both see the same machine.
template <typename Bridge, typename Plain>
void compare_round_trips(const std::string& what, int round_trips, Bridge bridge_call, Plain plain_call) {
  for (int i = 0; i < 50; ++i) {
    (void)bridge_call();
    (void)plain_call();
  }
  std::vector<double> bridge, curl;
  // The process's CPU time on each side too (the test server's included, the same work for
  // both): steadier than the wall time on a busy machine.
  double bridge_cpu = 0, curl_cpu = 0;
  int failures = 0;
  for (int i = 0; i < round_trips; ++i) {
    const double c0 = process_cpu_micros();
    auto t0 = Clock::now();
    bool a = bridge_call();
    auto t1 = Clock::now();
    const double c1 = process_cpu_micros();
    bool b = plain_call();
    auto t2 = Clock::now();
    const double c2 = process_cpu_micros();
    if (!a || !b) ++failures;
    bridge.push_back(micros(t1 - t0));
    curl.push_back(micros(t2 - t1));
    bridge_cpu += c1 - c0;
    curl_cpu += c2 - c1;
  }
  Stats b = stats(bridge), c = stats(curl);
  std::printf("api_request round trip, %s, %d calls (%d failed)\n", what.c_str(), round_trips, failures);
  std::printf("  through the dispatcher: median %8.1f us  mean %8.1f us  p99 %8.1f us\n", b.median, b.mean,
              b.p99);
  std::printf("  plain libcurl:          median %8.1f us  mean %8.1f us  p99 %8.1f us\n", c.median, c.mean,
              c.p99);
  std::printf("  ratio (median):         %.2f\n", b.median / c.median);
  std::printf("  CPU time per call:      %8.1f us through the dispatcher, %8.1f us plain; ratio %.2f\n",
              bridge_cpu / round_trips, curl_cpu / round_trips, bridge_cpu / curl_cpu);
  // The same calls cut into rounds of 100 alternated calls each: the spread of the ratio.
  std::vector<double> round_bridge, round_curl, round_ratio;
  for (std::size_t at = 0; at + 100 <= bridge.size(); at += 100) {
    const Stats rb = stats({bridge.begin() + at, bridge.begin() + at + 100});
    const Stats rc = stats({curl.begin() + at, curl.begin() + at + 100});
    round_bridge.push_back(rb.median);
    round_curl.push_back(rc.median);
    round_ratio.push_back(rb.median / rc.median);
  }
  if (!round_ratio.empty()) {
    const auto three = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
    };
    const auto fb = three(round_bridge), fc = three(round_curl), fr = three(round_ratio);
    std::printf("  by rounds of 100 (%zu rounds), medians min/median/max:\n", round_ratio.size());
    std::printf("    figure     us %8.1f %8.1f %8.1f\n", fb[0], fb[1], fb[2]);
    std::printf("    yardstick  us %8.1f %8.1f %8.1f\n", fc[0], fc[1], fc[2]);
    std::printf("    ratio         %8.2f %8.2f %8.2f\n", fr[0], fr[1], fr[2]);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int round_trips = argc > 1 ? std::atoi(argv[1]) : 2000;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const std::string large_body = run_history(1000);
  bridge_test::Server server([&](const bridge_test::Request& r) {
    if (r.target == "/hang") return bridge_test::Reply{"", 0ms, true};
    if (r.target == "/api/large")
      return bridge_test::http_reply(200, large_body, {"Content-Type: application/json"});
    return bridge_test::http_reply(200, "{\"ok\":true,\"items\":[1,2,3]}",
                                   {"Content-Type: application/json"});
  });

  auto runtime = desk::make_thread_pool_runtime(0);
  auto backend = std::make_shared<desk::MockBackend>();
  desk::AppDefinition def;
  desk::WindowConfig main;
  main.label = "main";
  def.config.windows = {main};
  desk::Builder builder;
  builder.invoke_handler(kestro::dispatch_command).runtime(*runtime).args({"bridge_bench"});
  auto app = builder.build(std::move(def), backend);
  if (!app) {
    std::fprintf(stderr, "cannot build the application: %s\n", app.error().message.c_str());
    return 1;
  }
  app->manage(kestro::ApiConfig{server.port(), "AbCdEfGhIjKlMnOpQrStUvWxYz012345"});
  const nlohmann::json small = {{"endpoint", "api/small"}, {"method", "GET"}, {"body", nullptr}};
  const nlohmann::json large = {{"endpoint", "api/large"}, {"method", "GET"}, {"body", nullptr}};

  // The call goes in as a page's call does; its answer is waited for directly (the mock's
  // invoke() would add its own polling interval).
  auto call = [&](const nlohmann::json& args) {
    return backend->invoke_async("main", "api_request", args).get();
  };
  const std::string small_url = server.base() + "/api/small", large_url = server.base() + "/api/large";
  compare_round_trips(
      "small reply", round_trips, [&] { return call(small).ok; }, [&] { return plain_curl_get(small_url); });
  compare_round_trips(
      "run history of 1,000 runs (" + std::to_string(large_body.size() / 1024) + " KiB)",
      std::max(1, round_trips / 4), [&] { return call(large).ok; },
      [&] { return plain_curl_get(large_url); });

  // 200 calls at once, 50 of them never answered.
  std::vector<std::future<desk::MockBackend::CallResult>> hung, answered;
  const int connections_before = server.connections();
  auto start = Clock::now();
  for (int i = 0; i < 200; ++i) {
    nlohmann::json args = small;
    if (i % 4 == 0) args["endpoint"] = "hang";
    (i % 4 == 0 ? hung : answered).push_back(backend->invoke_async("main", "api_request", args));
  }
  auto dispatched = Clock::now();
  std::promise<Clock::time_point> timer;
  auto timer_set = Clock::now();
  runtime->after(10ms, [&] { timer.set_value(Clock::now()); });
  std::vector<double> latencies;
  int ok = 0;
  for (auto& f : answered) {
    auto r = f.get();
    latencies.push_back(micros(Clock::now() - start));
    ok += r.ok ? 1 : 0;
  }
  auto all_answered = Clock::now();
  auto fired = timer.get_future().get();
  server.wait_for_connections(connections_before + 200, 5000ms);
  int still_pending = 0;
  for (auto& f : hung)
    still_pending += f.wait_for(0ms) == std::future_status::timeout ? 1 : 0;
  std::printf("200 concurrent calls, 50 of them to a request that is never answered\n");
  std::printf("  dispatching all 200:          %8.1f us\n", micros(dispatched - start));
  std::printf("  150 answered (%d ok) after:    %8.1f us  (last answer; median %.1f us)\n", ok,
              micros(all_answered - start), stats(latencies).median);
  std::printf("  10 ms runtime timer fired after %.1f ms\n",
              std::chrono::duration<double, std::milli>(fired - timer_set).count());
  std::printf("  hung calls still pending:     %d of 50\n", still_pending);
  std::fflush(stdout);
  // The server's destructor closes the hung connections; those calls then end with the
  // sending error, which nobody waits for any more.
  return 0;
}
