// The command bridge end to end on the mock backend: the dispatcher's choice, get_api_config,
// and api_request against real HTTP servers on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <random>

#include "bridge/api_request.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge_test_server.hpp"
#include "desk/args.hpp"
#include "desk/mock.hpp"
#include "webtext/encoding.hpp"

using namespace std::chrono_literals;
using bridge_test::http_reply;
using bridge_test::Reply;
using bridge_test::Request;
using bridge_test::Server;
using nlohmann::json;

namespace {

// 32 characters, the length make_token gives; requests must carry it as X-Kestro-Auth.
constexpr const char* kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";

// An application on the mock backend with the shell's dispatcher and a runtime of its own with
// two workers, so that a held worker would show.
class BridgeApp {
 public:
  // One window labelled "main", the label every call is invoked on. Build failure throws. Without
  // config no ApiConfig is managed, which the missing-state tests need.
  explicit BridgeApp(std::optional<kestro::ApiConfig> config = std::nullopt) {
    desk::AppDefinition def;
    desk::WindowConfig main;
    main.label = "main";
    def.config.windows = {main};
    desk::Builder builder;
    // runtime and backend are set by their member initializers before this body runs.
    builder.invoke_handler(kestro::dispatch_command).runtime(*runtime).args({"kestro-test"});
    auto built = builder.build(std::move(def), backend);
    if (!built) throw std::runtime_error(built.error().message);
    app.emplace(built.value());
    if (config) app->manage(*config);
  }

  desk::MockBackend::CallResult call(const std::string& command, json args = json::object()) {
    auto result = backend->invoke("main", command, std::move(args), {}, 10s);
    // No answer within 10 s is reported as a rejection whose text is a JSON string, so error_of
    // can parse it like any other.
    if (!result) return {false, "\"(no answer)\""};
    return *result;
  }

  // A rejection's text, or "(resolved) ..." when the call succeeded.
  std::string error_of(const std::string& command, json args) {
    auto r = call(command, std::move(args));
    if (r.ok) return "(resolved) " + r.json;
    // A rejection's payload is a JSON string; parsing takes off its quotes and escapes.
    return json::parse(r.json).get<std::string>();
  }

  std::unique_ptr<desk::Runtime> runtime = desk::make_thread_pool_runtime(2);
  std::shared_ptr<desk::MockBackend> backend = std::make_shared<desk::MockBackend>();
  // Empty until the constructor builds the app.
  std::optional<desk::App> app;
};

kestro::ApiConfig config_for(std::uint16_t port) { return kestro::ApiConfig{port, kToken}; }

json request_args(std::string endpoint, std::string method = "GET", json body = nullptr) {
  json args = {{"endpoint", std::move(endpoint)}, {"method", std::move(method)}};
  // Only a discarded value leaves "body" out; the default null is sent as "body": null, which the
  // bridge treats as no body.
  if (!body.is_discarded()) args["body"] = std::move(body);
  return args;
}

// A server that records every request and answers 200 with the request target as its body.
Reply echo_target(const Request& r) { return http_reply(200, r.target); }

}  // namespace

// ---- dispatcher and get_api_config ---------------------------------------------------------

TEST(Dispatcher, NamesOtherThanTheTwoExactOnesAreNotHandled) {
  // Matching is exact: case, a trailing space, a missing or changed last letter, hyphens and the
  // empty name all miss, and the message quotes the name as given.
  BridgeApp app(config_for(7));
  for (const char* name :
       {"API_REQUEST", "Api_Request", "api_request ", "api_reques", "api_requesu", "GET_API_CONFIG",
        "get_api_config ", "get_api_confi", "get_api_conFig", "get-api-config", "", "x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(app.error_of(name, json::object()), std::string("Command ") + name + " not found");
  }
}

TEST(GetApiConfig, AnswersThePortAsANumberAndTheTokenIgnoringArguments) {
  struct Case {
    std::uint16_t port;
    std::string expected;
  };
  // The port is written as a JSON number; 65535, the largest uint16_t, is written in full.
  for (const Case& c : {Case{7, std::string("{\"port\":7,\"token\":\"") + kToken + "\"}"},
                        Case{65535, std::string("{\"port\":65535,\"token\":\"") + kToken + "\"}"}}) {
    BridgeApp app(config_for(c.port));
    auto first = app.call("get_api_config");
    auto with_args = app.call("get_api_config", {{"port", 1}, {"token", "x"}});
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.json, c.expected);
    // Arguments passed to get_api_config change nothing.
    EXPECT_EQ(with_args.json, first.json);
  }
}

TEST(GetApiConfig, MissingStateIsRejectedUntilTheRecordIsRegistered) {
  BridgeApp app;
  const std::string prefix = "state not managed for field `state` on command `get_api_config`. ";
  std::string error = app.error_of("get_api_config", json::object());
  EXPECT_EQ(error.substr(0, prefix.size()), prefix);
  EXPECT_EQ(error.back(), '.');
  // State managed after the app is built is seen by the next call.
  app.app->manage(config_for(8080));
  EXPECT_EQ(app.call("get_api_config").json, std::string("{\"port\":8080,\"token\":\"") + kToken + "\"}");
}

TEST(Serialization, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c\nd\x01", R"("a\"b\\c\nd\u0001")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x0b\x1f", 3), R"("\u0000\u000b\u001f")"},
      {"/ \x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"/ \x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"", "\"\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kestro::serialize_api_response({200, c.text}), "{\"status\":200,\"body\":" + c.expected + "}");
  EXPECT_EQ(kestro::serialize_api_response({404, "a\"b"}), R"({"status":404,"body":"a\"b"})");
  // A status of 0 and an empty body are written as they are.
  EXPECT_EQ(kestro::serialize_api_response({0, ""}), R"({"status":0,"body":""})");
  EXPECT_EQ(kestro::serialize_api_config({65535, "AbC012"}), R"({"port":65535,"token":"AbC012"})");
}

// ---- api_request: arguments, state and method ------------------------------------------------

TEST(ApiRequest, ArgumentErrorsNameTheFirstBadKeyAndWhatCame) {
  BridgeApp app(config_for(1));
  struct Case {
    json args;
    std::string expected;
  };
  // The reader's wording for a wrong type, e.g. type_error("endpoint", "null") gives "invalid args
  // `endpoint` for command `api_request`: invalid type: null, expected a string".
  auto type_error = [](const std::string& key, const std::string& what) {
    return "invalid args `" + key + "` for command `api_request`: invalid type: " + what +
           ", expected a string";
  };
  const std::vector<Case> cases = {
      {json::object(),
       "invalid args `endpoint` for command `api_request`: command api_request missing required key "
       "endpoint"},
      {{{"method", "GET"}},
       "invalid args `endpoint` for command `api_request`: command api_request missing required key "
       "endpoint"},
      {{{"endpoint", "x"}},
       "invalid args `method` for command `api_request`: command api_request missing required key method"},
      {{{"endpoint", nullptr}, {"method", "GET"}}, type_error("endpoint", "null")},
      {{{"endpoint", 5}, {"method", "GET"}}, type_error("endpoint", "integer `5`")},
      {{{"endpoint", -5}, {"method", "GET"}}, type_error("endpoint", "integer `-5`")},
      {{{"endpoint", true}, {"method", "GET"}}, type_error("endpoint", "boolean `true`")},
      {{{"endpoint", false}, {"method", "GET"}}, type_error("endpoint", "boolean `false`")},
      {{{"endpoint", 1.5}, {"method", "GET"}}, type_error("endpoint", "floating point `1.5`")},
      {{{"endpoint", 1e100}, {"method", "GET"}}, type_error("endpoint", "floating point `1e100`")},
      {{{"endpoint", 2.0}, {"method", "GET"}}, type_error("endpoint", "floating point `2.0`")},
      {{{"endpoint", -2.5e-7}, {"method", "GET"}}, type_error("endpoint", "floating point `-2.5e-7`")},
      {{{"endpoint", json::object()}, {"method", "GET"}}, type_error("endpoint", "map")},
      {{{"endpoint", json::array()}, {"method", "GET"}}, type_error("endpoint", "sequence")},
      // The first key that cannot be read decides; the later ones are not looked at.
      {{{"endpoint", 1}, {"method", 2}, {"body", 3}}, type_error("endpoint", "integer `1`")},
      {{{"endpoint", "x"}, {"method", nullptr}}, type_error("method", "null")},
      {{{"endpoint", "x"}, {"method", "GET"}, {"body", 5}}, type_error("body", "integer `5`")},
      {{{"endpoint", "x"}, {"method", "GET"}, {"body", json::array()}}, type_error("body", "sequence")},
      // Argument errors come before the method is looked at.
      {{{"endpoint", "x"}, {"method", "PATCH"}, {"body", false}}, type_error("body", "boolean `false`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(app.error_of("api_request", c.args), c.expected);
  }
}

TEST(ArgumentReader, DescribesWhatCameInTheReadersWords) {
  struct Case {
    json value;
    std::string expected;
  };
  // Floats keep a ".0" when whole (100.0, -0.0) and use a lowercase exponent (1E-7 becomes 1e-7);
  // the int64 minimum and uint64 maximum are written in full.
  const std::vector<Case> cases = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {0, "integer `0`"},
      {-9223372036854775807LL - 1, "integer `-9223372036854775808`"},
      {18446744073709551615ULL, "integer `18446744073709551615`"},
      {json::parse("1.5"), "floating point `1.5`"},
      {json::parse("100.0"), "floating point `100.0`"},
      {json::parse("0.1"), "floating point `0.1`"},
      {json::parse("-0.0"), "floating point `-0.0`"},
      {json::parse("1e21"), "floating point `1e21`"},
      {json::parse("1E-7"), "floating point `1e-7`"},
      {json::parse("123456789012.5"), "floating point `123456789012.5`"},
      {"abc", "string \"abc\""},
      {"a\"b\\c\nd", "string \"a\\\"b\\\\c\\nd\""},
      {json::object({{"a", 1}}), "map"},
      {json::array({1}), "sequence"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desk::describe_json_value(c.value), c.expected) << c.value.dump();

  // The optional text: absent and null are nothing, a text is itself, anything else an error.
  desk::Invocation call;
  call.name = "cmd";
  call.args = {{"n", nullptr}, {"t", ""}, {"i", 5}};
  EXPECT_EQ(desk::arg_optional_string(call, "absent").value(), std::nullopt);
  EXPECT_EQ(desk::arg_optional_string(call, "n").value(), std::nullopt);
  EXPECT_EQ(desk::arg_optional_string(call, "t").value(), std::optional<std::string>(""));
  EXPECT_EQ(desk::arg_optional_string(call, "i").error().message,
            "invalid args `i` for command `cmd`: invalid type: integer `5`, expected a string");
  // arg_string takes "" as a value and names a missing key as missing.
  EXPECT_EQ(desk::arg_string(call, "t").value(), "");
  EXPECT_EQ(desk::arg_string(call, "absent").error().message,
            "invalid args `absent` for command `cmd`: command cmd missing required key absent");
}

TEST(ApiRequest, MissingStateIsRejectedAfterTheArguments) {
  BridgeApp app;
  const std::string prefix = "state not managed for field `state` on command `api_request`. ";
  // Valid arguments and no ApiConfig give the state error; empty arguments give the argument
  // error, so arguments are read first.
  std::string error = app.error_of("api_request", request_args("x"));
  EXPECT_EQ(error.substr(0, prefix.size()), prefix);
  EXPECT_EQ(app.error_of("api_request", json::object()).substr(0, 14), "invalid args `");
}

TEST(ApiRequest, MethodIsUpperCasedByUnicodeAndOnlyTheFourAreSent) {
  Server server(echo_target);
  BridgeApp app(config_for(server.port()));
  struct Sent {
    std::string method, expected;
  };
  // The long s and the st ligature upper-case under Unicode to S and ST, so both spellings reach
  // the wire as POST.
  for (const Sent& c :
       {Sent{"delete", "DELETE"}, Sent{"Get", "GET"}, Sent{"pUt", "PUT"}, Sent{"POST", "POST"},
        Sent{"po\xc5\xbft", "POST"} /* long s */, Sent{"po\xef\xac\x85", "POST"} /* st ligature */}) {
    SCOPED_TRACE(c.method);
    auto r = app.call("api_request", request_args("m", c.method));
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(server.requests().back().method, c.expected);
  }
  const int before = server.connections();
  // Methods outside the four, padded ones, the empty text and a non-ASCII letter are all refused.
  for (const char* refused :
       {"PATCH", "HEAD", "OPTIONS", " GET", "GET ", "", "G\xc3\x89T", "CONNECT", "TRACE"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(app.error_of("api_request", request_args("m", refused)), "Unsupported method");
  }
  EXPECT_EQ(server.connections(), before);  // nothing was sent for a refused method
}

// ---- api_request: the request on the wire -----------------------------------------------------

TEST(ApiRequest, LeadingSlashesAreRemovedAndTheAddressIsNormalised) {
  Server server(echo_target);
  BridgeApp app(config_for(server.port()));
  struct Case {
    std::string endpoint, target;
  };
  // Leading slashes go first, so "//evil.example/x", "@evil.example:1/x" and ":99/x" stay in the
  // path of the loopback address; dot segments resolve, ".." cannot climb above "/", spaces are
  // percent-encoded and the fragment is not sent.
  const std::vector<Case> cases = {
      {"api/schedules", "/api/schedules"},
      {"/api/schedules", "/api/schedules"},
      {"///api/schedules", "/api/schedules"},
      {"", "/"},
      {"///", "/"},
      {"api/logs?lines=5#part", "/api/logs?lines=5"},
      {"a/./b/../c", "/a/c"},
      {"../../x", "/x"},
      {"a b?c d", "/a%20b?c%20d"},
      {"//evil.example/x", "/evil.example/x"},
      {"@evil.example:1/x", "/@evil.example:1/x"},
      {":99/x", "/:99/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto r = app.call("api_request", request_args(c.endpoint));
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(server.requests().back().target, c.target);
    // The Host header is always the loopback address with the service's port.
    EXPECT_EQ(server.requests().back().header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  }
}

TEST(ApiRequest, HeadersAndBodyAreExactlyTheTokenTheContentTypeAndTheText) {
  Server server(echo_target);
  BridgeApp app(config_for(server.port()));
  struct Case {
    std::string method;
    json body;  // discarded: no "body" key at all
    bool has_body;
  };
  const std::string text = "{\"name\":\"\xc3\xa9t\xc3\xa9\",\"q\":\"\\\"\"}";
  // An empty text still counts as a body (Content-Length 0); null and a missing key send none. 3
  // << 20 is 3145728 bytes.
  const std::vector<Case> cases = {
      {"POST", text, true},
      {"PUT", "", true},
      {"DELETE", "x", true},
      {"GET", "", true},
      {"POST", nullptr, false},
      {"POST", json(json::value_t::discarded), false},
      {"GET", nullptr, false},
      {"DELETE", json(json::value_t::discarded), false},
      {"PUT", std::string(3 << 20, 'x'), true},  // large enough that a client might hold it back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.dump().substr(0, 40));
    auto r = app.call("api_request", request_args("api/x", c.method, c.body));
    ASSERT_TRUE(r.ok) << r.json;
    Request got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.header("X-Kestro-Auth"), std::string(kToken));
    EXPECT_EQ(got.header("Accept"), "*/*");
    // No Expect header, even for the 3 MiB body.
    EXPECT_FALSE(got.header("Expect"));
    EXPECT_FALSE(got.header("User-Agent"));
    // Nothing else: no user agent, no Expect, no Connection, no encodings asked for.
    std::vector<std::string> names;
    for (const auto& [name, value] : got.headers)
      names.push_back(name);
    // Host, Accept and the token always; the two body headers only with a body. Sorting makes the
    // check ignore header order.
    std::vector<std::string> expected_names = {"Host", "Accept", "X-Kestro-Auth"};
    if (c.has_body) expected_names.insert(expected_names.end(), {"Content-Type", "Content-Length"});
    std::sort(names.begin(), names.end());
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(names, expected_names);
    if (c.has_body) {
      EXPECT_EQ(got.header("Content-Type"), "application/json");
      // Content-Length counts bytes: the accented text's two-byte letters each count 2.
      EXPECT_EQ(got.header("Content-Length"), std::to_string(c.body.get<std::string>().size()));
      EXPECT_EQ(got.body, c.body.get<std::string>());
    } else {
      EXPECT_FALSE(got.header("Content-Type"));
      EXPECT_FALSE(got.header("Content-Length"));
      EXPECT_EQ(got.body, "");
    }
  }
}

TEST(ApiRequest, ProxySettingsOfTheEnvironmentAreIgnoredAndEveryCallHasItsOwnConnection) {
  Server server(echo_target);
  BridgeApp app(config_for(server.port()));
  // closed_port gives a port where nothing listens, so a client that used the proxy would fail.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(bridge_test::closed_port());
  // The proxy variables point at a port where nothing listens; they are put back afterwards.
  struct SavedEnv {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const char* name, const char* value) {
      const char* old = std::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
    // Puts back each variable as it was, unset ones unset, even when an ASSERT leaves the test
    // early.
    ~SavedEnv() {
      for (auto& [name, value] : saved) {
        if (value)
          setenv(name.c_str(), value->c_str(), 1);
        else
          unsetenv(name.c_str());
      }
    }
  } env;
  // Both spellings of each variable, lower and upper case.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(var, proxy.c_str());
  // no_proxy cleared so loopback is not exempted by the environment either.
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(app.call("api_request", request_args("p")).ok);
  // Three calls, three connections: none is reused.
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(server.requests().back().target, "/p");  // not the absolute form a proxy gets
}

// ---- api_request: the reply ------------------------------------------------------------------

TEST(ApiRequest, AnyStatusResolvesWithTheDecodedBody) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;
  };
  // Statuses 4xx, 5xx, 204, 599 and a 302 with no Location all resolve with their own status. A
  // byte-order mark decides the encoding ahead of any charset and is dropped; charset labels are
  // read case-insensitively, quoted or not; a label mapped to the replacement decoding turns the
  // whole body into one U+FFFD; an unknown label or a header with non-ASCII bytes falls back to
  // UTF-8; chunked, read-to-close and a 100 reply first are all read.
  const std::vector<Case> cases = {
      {"ok", http_reply(200, "{\"a\":\"/x\"}"), R"({"status":200,"body":"{\"a\":\"/x\"}"})"},
      {"not found", http_reply(404, "no such thing"), R"({"status":404,"body":"no such thing"})"},
      {"server error", http_reply(500, "boom\n"), R"({"status":500,"body":"boom\n"})"},
      {"no content", Reply{"HTTP/1.1 204 No Content\r\n\r\n"}, R"({"status":204,"body":""})"},
      {"odd status", http_reply(599, ""), R"({"status":599,"body":""})"},
      {"redirect without location", http_reply(302, "moved?"), R"({"status":302,"body":"moved?"})"},
      {"utf-8 bom removed", http_reply(200, "\xEF\xBB\xBFhi"), R"({"status":200,"body":"hi"})"},
      {"utf-16le bom", http_reply(200, std::string("\xFF\xFEh\0\xE9\0", 6)),
       "{\"status\":200,\"body\":\"h\xC3\xA9\"}"},
      {"utf-16be bom beats charset",
       http_reply(200, std::string("\xFE\xFF\0h\0\xE9", 6),
                  {"Content-Type: text/plain; charset=windows-1252"}),
       "{\"status\":200,\"body\":\"h\xC3\xA9\"}"},
      {"charset windows-1252",
       http_reply(200, "\x80\xE9", {"Content-Type: text/plain; charset=windows-1252"}),
       "{\"status\":200,\"body\":\"\xE2\x82\xAC\xC3\xA9\"}"},
      {"latin1 label is windows-1252",
       http_reply(200, "\x80", {"Content-Type: text/plain;charset=\"Latin1\""}),
       "{\"status\":200,\"body\":\"\xE2\x82\xAC\"}"},
      {"charset shift_jis", http_reply(200, "\x82\xA0", {"content-type: text/html; charset=Shift_JIS"}),
       "{\"status\":200,\"body\":\"\xE3\x81\x82\"}"},
      {"replacement label", http_reply(200, "abc", {"Content-Type: text/plain; charset=iso-2022-kr"}),
       "{\"status\":200,\"body\":\"\xEF\xBF\xBD\"}"},
      {"unknown label is utf-8", http_reply(200, "\xC3\xA9", {"Content-Type: text/plain; charset=utf-7"}),
       "{\"status\":200,\"body\":\"\xC3\xA9\"}"},
      {"header beyond ascii is utf-8",
       http_reply(200, "\xC3\xA9", {"Content-Type: text/plain; charset=windows-1252; x=\xE9"}),
       "{\"status\":200,\"body\":\"\xC3\xA9\"}"},
      {"bad utf-8",
       http_reply(200,
                  "a\xFF"
                  "b\xE2\x82"
                  "c\xF0\x9F\x98"),
       "{\"status\":200,\"body\":\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\xEF\xBF\xBD\"}"},
      {"control characters escaped", http_reply(200, "\"\\\n\x01"),
       R"({"status":200,"body":"\"\\\n\u0001"})"},
      {"chunked",
       Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
       R"({"status":200,"body":"abcde"})"},
      {"read to close", Reply{"HTTP/1.1 201 Created\r\nConnection: close\r\n\r\nuntil the end"},
       R"({"status":201,"body":"until the end"})"},
      {"interim reply first",
       Reply{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       R"({"status":200,"body":"ok"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and app per case, capturing the case's reply by reference.
    Server server([&](const Request&) { return c.reply; });
    BridgeApp app(config_for(server.port()));
    auto r = app.call("api_request", request_args("api/x"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, c.expected);
  }
}

// A body of `size` bytes or a little more, drawn from pieces that each take another road through
// the reply: plain text, what JSON escapes (quotation mark, backslash, every control character),
// what it does not (slash, U+007F, U+2028), well-formed UTF-8 of every length and, with `bad`,
// sequences that decode to U+FFFD (stray, overlong, surrogate, cut, beyond U+10FFFF).
static std::string odd_body(std::size_t size, bool bad, unsigned seed) {
  // The first piece is a service-like JSON reply; the NUL is built as std::string(1, '\0') since a
  // string made from "\0" would be empty, and the loop below adds every other control character
  // from 1 to 31.
  std::vector<std::string> pieces = {"{\"id\":\"r00012\",\"details\":\"Backup completed: /srv/x.zip\"}",
                                     "\"",
                                     "\\",
                                     "/",
                                     "\x7F",
                                     "\xE2\x80\xA8",
                                     "\xC3\xA9",
                                     "\xE2\x82\xAC",
                                     "\xF0\x9F\x98\x80",
                                     "\xEF\xBF\xBD",
                                     std::string(1, '\0')};
  for (char c = 1; c < 0x20; ++c)
    pieces.emplace_back(1, c);
  if (bad) {
    for (const char* b : {"\x80", "\xBF", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                          "\xF5", "\xFF", "\xC3", "\xE2\x82", "\xF0\x9F\x98"})
      pieces.emplace_back(b);
  }
  // Fixed seed, so each body is the same on every run.
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < size)
    out += pieces[random() % pieces.size()];
  return out;
}

TEST(ApiRequest, LargeAndOddBodiesReachThePageByteForByte) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_type;
  };
  // Reused below, once cut short at the end and once behind a UTF-8 byte-order mark.
  const std::string large = odd_body(300 * 1024, false, 1);
  const std::vector<Case> cases = {
      {"well-formed utf-8", large, "application/json"},
      {"bad utf-8 throughout", odd_body(300 * 1024, true, 2), std::nullopt},
      {"bad utf-8 cut at the end", large + "\xF0\x9F", std::nullopt},
      {"utf-8 byte-order mark", "\xEF\xBB\xBF" + large, std::nullopt},
      {"windows-1252", odd_body(64 * 1024, true, 3), "text/plain; charset=windows-1252"},
      {"utf-16le", "\xFF\xFE" + odd_body(64 * 1024, false, 4), "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    if (c.content_type) headers.push_back("Content-Type: " + *c.content_type);
    // headers is empty when the case has no content type, so the reply carries none.
    Server server([&](const Request&) { return http_reply(200, c.body, headers); });
    BridgeApp app(config_for(server.port()));
    auto r = app.call("api_request", request_args("api/x"));
    ASSERT_TRUE(r.ok);
    // The reply the page has always had: the decoded text in a JSON text of nlohmann's writing.
    const std::string text = kestro::text::decode_body(c.body, c.content_type);
    nlohmann::ordered_json expected;
    expected["status"] = 200;
    expected["body"] = text;
    // EXPECT_TRUE over == so a failure does not print two texts of some 300 KiB; ordered_json
    // keeps "status" ahead of "body".
    EXPECT_TRUE(r.json == expected.dump()) << "the reply differs from its reference";
    // The page sees the same text after parsing the JSON.
    EXPECT_TRUE(json::parse(r.json)["body"].get<std::string>() == text);
  }
}

TEST(ApiRequest, TransportFailuresAreRejectedWithTheParsedAddress) {
  struct Case {
    const char* name;
    std::function<Reply(const Request&)> handler;
    std::string endpoint;
    std::string path_in_error;
  };
  // The second endpoint shows the error's address: slashes stripped and ".." resolved to
  // /api/logs, the space encoded as %20, and the fragment #f kept in the message though it is
  // never sent.
  const std::vector<Case> cases = {
      {"not http", [](const Request&) { return Reply{"hello, this is not HTTP\r\n\r\n"}; }, "api/logs",
       "/api/logs"},
      {"closed before any reply", [](const Request&) { return Reply{""}; }, "//a/../api/logs?x=1 2#f",
       "/api/logs?x=1%202#f"},
      {"broken head", [](const Request&) { return Reply{"HTTP/1.1 200 OK\r\nContent-"}; }, "x", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.handler);
    BridgeApp app(config_for(server.port()));
    EXPECT_EQ(app.error_of("api_request", request_args(c.endpoint)),
              "error sending request for url (http://127.0.0.1:" + std::to_string(server.port()) +
                  c.path_in_error + ")");
    EXPECT_EQ(server.connections(), 1);  // no retry
  }
  // A port with no listener gives the same message.
  std::uint16_t nobody = bridge_test::closed_port();
  BridgeApp app(config_for(nobody));
  EXPECT_EQ(app.error_of("api_request", request_args("/api/logs")),
            "error sending request for url (http://127.0.0.1:" + std::to_string(nobody) + "/api/logs)");
}

TEST(ApiRequest, ABodyThatBreaksOffGivesTheStatusAndTheEmptyText) {
  // A Content-Length of 100 over 15 bytes, and a chunk of 5 announced with 3 sent: both resolve
  // with their status and an empty body, not a rejection.
  const std::vector<std::string> replies = {
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part of it",
      "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc",
  };
  for (const auto& bytes : replies) {
    Server server([&](const Request&) { return Reply{bytes}; });
    BridgeApp app(config_for(server.port()));
    auto r = app.call("api_request", request_args("x"));
    EXPECT_TRUE(r.ok);
    // The 503 reply keeps its status even though its chunked body breaks off.
    EXPECT_EQ(r.json, bytes.find("503") != std::string::npos ? R"({"status":503,"body":""})"
                                                             : R"({"status":200,"body":""})");
  }
}

// ---- api_request: redirects ------------------------------------------------------------------

TEST(ApiRequest, RedirectsAreFollowedUpToTenInARow) {
  // /loop/N redirects to /loop/N+1 until N reaches the limit the query names.
  Server server([](const Request& r) {
    // No ?stop= means stop 1000, so the chain never lands within the limit.
    auto q = r.target.find("?stop=");
    // q + 6 skips "?stop=", which is 6 characters.
    int stop = q == std::string::npos ? 1000 : std::stoi(r.target.substr(q + 6));
    // The number after "/loop/", which is 6 characters long, up to any query.
    int n = std::stoi(r.target.substr(6, r.target.find('?') - 6));
    if (n >= stop) return http_reply(200, "landed at " + std::to_string(n));
    std::string next = "/loop/" + std::to_string(n + 1) + (q == std::string::npos ? "" : r.target.substr(q));
    return http_reply(302, "", {"Location: " + next});
  });
  BridgeApp app(config_for(server.port()));
  // /loop/0 to /loop/10 is ten redirects, allowed. Without a stop, and with stop 11, /loop/10's
  // redirect would be the eleventh, so the error names /loop/10.
  auto ten = app.call("api_request", request_args("loop/0?stop=10"));
  EXPECT_EQ(ten.json, R"({"status":200,"body":"landed at 10"})");
  EXPECT_EQ(
      app.error_of("api_request", request_args("loop/0")),
      "error following redirect for url (http://127.0.0.1:" + std::to_string(server.port()) + "/loop/10)");
  EXPECT_EQ(app.error_of("api_request", request_args("loop/0?stop=11")),
            "error following redirect for url (http://127.0.0.1:" + std::to_string(server.port()) +
                "/loop/10?stop=11)");
  // The token goes with every hop on the service's own origin.
  for (const auto& r : server.requests())
    EXPECT_EQ(r.header("X-Kestro-Auth"), std::string(kToken)) << r.target;
}

TEST(ApiRequest, RedirectMethodRulesAndTheTokenStaysWithTheService) {
  Server elsewhere(echo_target);
  std::string other = elsewhere.base();
  Server service([&](const Request& r) {
    if (r.target.starts_with("/to/")) {
      // "/to/" is 4 characters, the status 3 more, and the Location starts at 8, after the slash
      // that follows the status.
      int status = std::stoi(r.target.substr(4, 3));
      return http_reply(status, "", {"Location: " + r.target.substr(8)});
    }
    return http_reply(200, r.method + " " + r.target + " " + r.body);
  });
  BridgeApp app(config_for(service.port()));
  // The final reply's body is "METHOD TARGET BODY" of the request that reached /done.
  struct Case {
    std::string endpoint, method, expected;
  };
  // 303, and 301 or 302 after POST, turn into GET with no body; 302 keeps DELETE and its body, 307
  // and 308 keep method and body.
  const std::vector<Case> cases = {
      {"to/303//done", "POST", "GET /done "},   {"to/302//done", "DELETE", "DELETE /done b"},
      {"to/307//done", "POST", "POST /done b"}, {"to/308//done", "PUT", "PUT /done b"},
      {"to/301//done", "POST", "GET /done "},   {"to/302//done", "POST", "GET /done "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].endpoint);
    auto r = app.call("api_request", request_args(cases[i].endpoint, cases[i].method, "b"));
    ASSERT_TRUE(r.ok) << r.json;
    // An empty body leaves a trailing space, as in "GET /done ".
    EXPECT_EQ(json::parse(r.json)["body"], cases[i].expected);
    Request last = service.requests().back();
    // Content-Type goes with the body: it is dropped when a redirect drops the body.
    EXPECT_EQ(last.header("Content-Type").has_value(), !last.body.empty());
  }
  // Another port of the same address is another origin: followed, without the token.
  auto r = app.call("api_request", request_args("to/302/" + other + "/x?y", "GET"));
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(json::parse(r.json)["body"], "/x?y");
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  // elsewhere got one request and no token; the last request to the service still had it.
  EXPECT_FALSE(elsewhere.requests()[0].header("X-Kestro-Auth"));
  EXPECT_EQ(service.requests().back().header("X-Kestro-Auth"), std::string(kToken));
  // Schemes other than plain http are not followed.
  for (const char* target :
       {"https://127.0.0.1:1/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "mailto:a@b"}) {
    SCOPED_TRACE(target);
    std::string endpoint = std::string("to/302/") + target;
    // The error names the service address that sent the redirect, endpoint included, not the
    // refused target.
    EXPECT_EQ(app.error_of("api_request", request_args(endpoint)),
              "error following redirect for url (" + service.base() + "/" + endpoint + ")");
  }
}

// ---- concurrency -----------------------------------------------------------------------------

TEST(ApiRequest, CallsAnswerInTheOrderTheyFinish) {
  Server server([](const Request& r) {
    Reply reply = http_reply(200, r.target);
    // Only /slow is held back, 400 ms.
    if (r.target == "/slow") reply.delay = 400ms;
    return reply;
  });
  BridgeApp app(config_for(server.port()));
  // invoke_async returns a future, so both calls are in flight at once.
  auto slow = app.backend->invoke_async("main", "api_request", request_args("slow"));
  // /slow's connection is open before /fast is sent, so /fast finishing first is due to the delay,
  // not to launch order.
  ASSERT_TRUE(server.wait_for_connections(1));
  auto fast = app.backend->invoke_async("main", "api_request", request_args("fast"));
  auto fast_result = fast.get();
  // /slow is still pending after /fast has resolved.
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(fast_result.json, R"({"status":200,"body":"/fast"})");
  EXPECT_EQ(slow.get().json, R"({"status":200,"body":"/slow"})");
}

TEST(ApiRequest, HungCallsHoldBackNeitherOtherCallsNorTimers) {
  // Accepts every request; never answers "/hang".
  Server server([](const Request& r) { return r.target == "/hang" ? Reply{"", 0ms, true} : echo_target(r); });
  // A second server that accepts connections but never reads the request.
  Server silent([](const Request&) { return Reply{}; }, /*read_request=*/false);
  BridgeApp app(config_for(server.port()));
  std::vector<std::future<desk::MockBackend::CallResult>> pending;
  for (int i = 0; i < 50; ++i)
    pending.push_back(app.backend->invoke_async("main", "api_request", request_args("hang")));
  // other's calls go to silent, so they hang as well, on a second app with its own runtime.
  BridgeApp other(config_for(silent.port()));
  for (int i = 0; i < 10; ++i)
    pending.push_back(other.backend->invoke_async("main", "api_request", request_args("x")));
  // 50 hung calls on one app and 10 on another, each runtime having two workers: all 60
  // connections are open before anything else is checked.
  ASSERT_TRUE(server.wait_for_connections(50));
  ASSERT_TRUE(silent.wait_for_connections(10));

  // A timer of the runtime (two workers) still fires.
  std::promise<void> fired;
  app.runtime->after(10ms, [&] { fired.set_value(); });
  // The timer fires within 5 s although the hung calls far outnumber the two workers.
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);

  // Calls to the same service that it does answer are answered, one after another.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(app.call("api_request", request_args("ok")).json, R"({"status":200,"body":"/ok"})");
  auto answered = app.backend->invoke_async("main", "get_api_config");
  // get_api_config is already answered when invoke_async returns.
  EXPECT_EQ(answered.wait_for(0ms), std::future_status::ready);

  // Every hung call is still pending at the end; none has been answered or given up.
  for (auto& f : pending)
    EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
}
