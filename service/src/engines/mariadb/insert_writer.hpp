// Rows as INSERT statements that the mariadb client runs back, value for value: numbers as
// the server writes them, texts quoted with backslash escapes (the session the statements
// run in has them on), binary values in hex.
#pragma once

#include <string>
#include <string_view>

namespace kestro::service {

class InsertWriter {
 public:
  // `head` is "INSERT INTO `t` (`a`, `b`) VALUES"; statements go to `fd` once they reach
  // about a mebibyte, so that none comes near the server's packet limit through its rows'
  // number alone.
  InsertWriter(int fd, std::string head);
  void null_value();
  void number(std::string_view digits);
  void text(std::string_view value);
  void binary(std::string_view bytes);
  void end_row();
  // Ends the last statement and writes it; throws SourceError when a write fails.
  void finish();

 private:
  void separate();
  void flush();

  int fd_;
  std::string head_;
  std::string buffer_;
  bool in_statement_ = false;
  bool in_row_ = false;
};

// `text` quoted for a session whose sql_mode lacks NO_BACKSLASH_ESCAPES.
std::string sql_quoted(std::string_view text);

// Writes all of `text` to `fd`; throws SourceError when a write fails.
void write_all(int fd, std::string_view text);

}  // namespace kestro::service
