// A script of Firebird's metadata extraction (isql -x) read back as statements: split where
// isql's terminators end them, each statement's leading words and names read as tokens, and
// written out again with the terminators it needs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestro::service::firebird {

struct Statement {
  std::string text;        // without its terminator, trimmed
  std::string term = ";";  // the terminator it was read with ("^" inside SET TERM)
};

// The statements of `script` in their order, less isql's own commands (SET TERM, SET AUTODDL,
// SET SQL DIALECT, SET NAMES, COMMIT). The comments between statements are left out, but
// for the one that shows how the database was created ("/* CREATE DATABASE ... */"), which
// goes to `create_database` when given.
std::vector<Statement> split_script(const std::string& script, std::string* create_database = nullptr);

// The statements as an isql script: each with its terminator, SET TERM where it changes.
std::string write_script(const std::vector<Statement>& statements);

// A token of a statement: a word (uppercased, as Firebird reads an unquoted name), a quoted
// name (its text), a string literal, or one other character.
struct Token {
  enum Kind { Word, Name, String, Other } kind = Other;
  std::string text;
  std::size_t begin = 0, end = 0;  // its place in the statement
  bool is(const char* word) const { return kind == Word && text == word; }
  bool is_name() const { return kind == Word || kind == Name; }
};

// The tokens of `text`, comments skipped; at most `limit` of them (0: all).
std::vector<Token> tokens(const std::string& text, std::size_t limit = 0);

// A CREATE TABLE statement split into its columns and its table constraints (PRIMARY KEY,
// UNIQUE, FOREIGN KEY, CHECK, each with its CONSTRAINT name where it has one).
struct TableParts {
  std::string table;         // the name as written in the statement ("ITEMS", "\"Odd name\"")
  std::string name;          // the name itself
  std::string columns_only;  // the statement without its constraints
  std::vector<std::string> constraints;
};
// False when `text` is no CREATE TABLE that can be split so.
bool split_create_table(const std::string& text, TableParts& parts);

}  // namespace kestro::service::firebird
