// The bridge's reading of endpoints and its upper-casing of methods, checked against Node's URL
// and toUpperCase (the oracle of the address and text tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "bridge/api_request.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge_test_server.hpp"
#include "oracle.hpp"
#include "test_support/mock_app.hpp"
#include "webtext/url.hpp"

using namespace webtext_oracle;
using namespace std::chrono_literals;

TEST(WhatwgConformance, EndpointsParseAndReachTheServiceExactlyAsNodeReadsThem) {
  REQUIRE_NODE();
  // Each request is recorded, so the target the bridge sent can be read back from
  // server.requests().
  bridge_test::Server server(
      [](const bridge_test::Request& r) { return bridge_test::http_reply(200, r.target); });
  json endpoints = read_fixture("whatwg_endpoints.json");
  // Node receives the server's port and every endpoint and answers, per endpoint, the href and the
  // request target it reads.
  json answers = ask_node({{"port", server.port()}, {"endpoints", endpoints}});
  ASSERT_EQ(answers["endpoints"].size(), endpoints.size());

  desk::Builder builder;
  builder.invoke_handler(kestro::dispatch_command).args({"kestro-test"});
  test_support::MockApp bridge(builder);
  bridge.app->manage(kestro::ApiConfig{server.port(), "t"});

  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    std::string endpoint = endpoints[i].get<std::string>();
    const json& expected = answers["endpoints"][i];
    SCOPED_TRACE(json(endpoint).dump());
    // Leading slashes are stripped, as the bridge does, before the endpoint is put after the
    // loopback base and parsed here.
    std::string_view trimmed = endpoint;
    while (!trimmed.empty() && trimmed.front() == '/')
      trimmed.remove_prefix(1);
    auto parsed =
        kestro::url::parse("http://127.0.0.1:" + std::to_string(server.port()) + "/" + std::string(trimmed));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->href(), expected["href"].get<std::string>());
    // The bridge call must then send exactly the target Node derived.
    auto result = bridge.call("api_request", {{"endpoint", endpoint}, {"method", "GET"}}, "main", 5s);
    ASSERT_TRUE(result.ok) << result.json;
    EXPECT_EQ(server.requests().back().target, expected["target"].get<std::string>());
  }
}

TEST(WhatwgConformance, MethodUpperCasingAgreesWithUnicodeForEveryCharacter) {
  REQUIRE_NODE();
  json answers = ask_node({{"upper", true}});
  std::map<char32_t, std::string> expected;
  for (const auto& pair : answers["upper"])
    expected[pair[0].get<char32_t>()] = pair[1].get<std::string>();
  ASSERT_FALSE(expected.empty());
  // Every code point above ASCII except surrogates, which are not scalar values: those Node lists
  // must upper-case to its text, and any other must not turn into pure ASCII, so no such character
  // can become one of the ASCII method names.
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string ours = kestro::upper_case_method(utf8(cp));
    bool ascii =
        std::all_of(ours.begin(), ours.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    auto it = expected.find(cp);
    if (it == expected.end()) {
      ASSERT_FALSE(ascii) << std::hex << static_cast<unsigned>(cp);
    } else {
      ASSERT_EQ(ours, it->second) << std::hex << static_cast<unsigned>(cp);
    }
  }
  // ASCII from 0 to 0x7E must upper-case as std::toupper does.
  for (char c = 0; c >= 0 && c < 0x7F; ++c)
    EXPECT_EQ(kestro::upper_case_method(std::string(1, c)),
              std::string(1, static_cast<char>(std::toupper(c))));
  // The long s upper-cases to S and makes POST; the other spelling ends in a letter whose upper
  // case is not ASCII, so it names no supported method.
  EXPECT_EQ(kestro::supported_method("po\xC5\xBFt"), "POST");
  EXPECT_EQ(kestro::supported_method("dele\xC5\xA3"
                                     "e"),
            std::nullopt);
}
