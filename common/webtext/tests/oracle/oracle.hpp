#pragma once
// The independent implementations the conformance tests ask: Node's URL, TextDecoder, MIMEType
// and toUpperCase (node_oracle.mjs), and the page engine's own TextDecoder (webkit_oracle.sh),
// with the corpora of awkward input in fixtures/.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "test_support/sandbox.hpp"

namespace webtext_oracle {

namespace fs = std::filesystem;
using nlohmann::json;

inline const fs::path kOracleDir = fs::path(__FILE__).parent_path();

inline json read_fixture(const std::string& name) {
  std::ifstream in(kOracleDir / ".." / "fixtures" / name);
  return json::parse(in);
}

inline std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool node_available() { return std::system("node --version > /dev/null 2>&1") == 0; }

// Node's answers to `questions`; fails the test when Node cannot answer.
inline json ask_node(const json& questions) {
  test_support::TempDir dir("webtext-oracle");
  fs::path q = dir / "questions.json", a = dir / "answers.json", err = dir / "stderr.txt";
  std::ofstream(q) << questions.dump();
  std::string command = "HOME='" + dir.path().string() + "' node --expose-internals '" +
                        (kOracleDir / "node_oracle.mjs").string() + "' '" + q.string() + "' > '" +
                        a.string() + "' 2> '" + err.string() + "'";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "node failed: " << read_text(err);
    return json::object();
  }
  std::ifstream in(a);
  return json::parse(in);
}

// The page engine's answers to `questions`, or nothing when this machine cannot run it
// (no compiler, WebKitGTK headers or Xvfb); fails the test when it runs and cannot answer.
inline std::optional<json> ask_webkit(const json& questions) {
  test_support::TempDir dir("webtext-oracle");
  fs::path q = dir / "questions.json", a = dir / "answers.json", err = dir / "stderr.txt";
  std::ofstream(q) << questions.dump();
  std::string command = "'" + (kOracleDir / "webkit_oracle.sh").string() + "' '" + q.string() + "' '" +
                        dir.path().string() + "' > '" + a.string() + "' 2> '" + err.string() + "'";
  int rc = std::system(command.c_str());
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) return std::nullopt;
  if (rc != 0) {
    ADD_FAILURE() << "the page engine's decoder failed: " << read_text(err);
    return json::object();
  }
  std::ifstream in(a);
  return json::parse(in);
}

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace webtext_oracle

#define REQUIRE_NODE() \
  if (!webtext_oracle::node_available()) GTEST_SKIP() << "node is not installed"
