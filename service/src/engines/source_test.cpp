#include "engines/source.hpp"

#include <gtest/gtest.h>

namespace kestro::service {
namespace {

TEST(QuoteIdentifier, DelimitsByTheEnginesCharacterAndDoublesItInside) {
  const struct {
    std::string name;
    char quote;
    std::string quoted;
  } cases[] = {
      {"orders", '"', "\"orders\""},
      {"", '"', "\"\""},
      {"a\"b", '"', "\"a\"\"b\""},
      {"\"; DROP TABLE t; --", '"', "\"\"\"; DROP TABLE t; --\""},
      {"it's `x`", '`', "`it's ``x```"},
      {"a\"b", '`', "`a\"b`"},  // only the engine's own delimiter is doubled
      {"ünï cödé", '"', "\"ünï cödé\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote_identifier(c.name, c.quote), c.quoted) << c.name;
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");  // SQL's double quote unless told otherwise
}

}  // namespace
}  // namespace kestro::service
