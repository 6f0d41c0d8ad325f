/*
 * Helpers shared by prune_copy, the schema code and SqliteSource: running plain SQL, building the
 * date filter's condition with bound values, reading sqlite_schema into SchemaObjects marked
 * virtual, shadow or WITHOUT ROWID, and cutting a stored definition down to its own CREATE
 * statement. A small tokenizer reads a virtual table's module and arguments, which option and
 * content_table then search for a full-text table's content table. Callers iterate schema_objects
 * in creation order, and create_statement stands between every stored definition and the SQL that
 * runs or is written out.
 */
#include "engines/sqlite/sqlite_sql.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "engines/sqlite/sqlite_source.hpp"

namespace kestro::service::sqlite {

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  // Runs every statement in the text and stops at the first failure; the message sqlite3_exec
  // allocated is preferred and must be released with sqlite3_free.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw SourceError("SQLite failed: " + message);
  }
}

bool starts_with_nocase(const std::string& s, const std::string& prefix) {
  // Byte-by-byte ASCII case folding: "Sqlite_Sequence" starts with "sqlite_".
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

namespace {

// Dates stored as Unix seconds are read as such; texts by SQLite's date functions.
std::string date_expression(const std::string& quoted_column) {
  // An integer or real value is taken as Unix seconds; text and anything else go to date() as they
  // are, which yields NULL for what it cannot read.
  return "date(CASE WHEN typeof(" + quoted_column + ") IN ('integer','real') THEN datetime(" + quoted_column +
         ",'unixepoch') ELSE " + quoted_column + " END)";
}

}  // namespace

std::pair<std::string, std::vector<std::string>> filter_condition(const DateFilter& f) {
  std::vector<std::string> values;
  // Each value date_condition asks for is stored in order and replaced by "?", so the placeholders
  // and the values line up.
  auto bind = [&values](const std::string& value) {
    values.push_back(value);
    return std::string("?");
  };
  std::string cond = date_condition(f, date_expression(quote_identifier(f.column)), bind, bind);
  return {cond, values};
}

std::pair<std::string, std::vector<std::string>> filtered(std::string sql,
                                                          const std::optional<DateFilter>& filter) {
  // With a filter its condition is appended as a WHERE clause, so the statement given must end
  // where a WHERE may begin.
  if (!filter) return {std::move(sql), {}};
  auto [cond, values] = filter_condition(*filter);
  return {std::move(sql) + " WHERE " + cond, std::move(values)};
}

// In creation order.
std::vector<SchemaObject> schema_objects(sqlite3* db) {
  std::vector<SchemaObject> out;
  {
    // Ordering by rowid gives creation order; the NULL sql of automatic indexes becomes empty
    // text, which callers test to skip them.
    Statement s(db, "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema ORDER BY rowid");
    while (s.step()) {
      SchemaObject o;
      o.type = s.text(0);
      o.name = s.text(1);
      o.table = s.text(2);
      o.sql = s.text(3);
      out.push_back(std::move(o));
    }
  }
  std::vector<std::string> virtual_tables;
  for (auto& o : out) {
    if (o.type == "table" && starts_with_nocase(o.sql, "CREATE VIRTUAL TABLE")) {
      o.is_virtual = true;
      virtual_tables.push_back(o.name);
    }
  }
  std::map<std::string, std::pair<std::string, bool>> kinds;  // name -> (kind, without rowid)
  bool listed = true;
  try {
    // The kind column marks shadow tables and wr marks WITHOUT ROWID tables; only the main schema
    // is read.
    Statement k(db, "SELECT name, type, wr FROM pragma_table_list WHERE schema = 'main'");
    while (k.step())
      kinds[k.text(0)] = {k.text(1), sqlite3_column_int(k.get(), 2) != 0};
  } catch (const SourceError&) {
    listed = false;  // a module this build lacks: inner tables are then told by their names
  }
  for (auto& o : out) {
    if (o.type != "table" || o.is_virtual) continue;
    auto it = kinds.find(o.name);
    if (it != kinds.end()) o.without_rowid = it->second.second;
    std::string owner;
    for (const auto& v : virtual_tables) {
      // The owner is the longest virtual table whose name plus "_" starts this name and is shorter
      // than it. Example: with virtual tables "doc" and "doc_x", "doc_x_data" gets "doc_x", while
      // a table named just "doc_" gets none.
      if (o.name.size() > v.size() + 1 && o.name.compare(0, v.size() + 1, v + "_") == 0 &&
          v.size() > owner.size()) {
        owner = v;
      }
    }
    const bool shadow = listed ? (it != kinds.end() && it->second.first == "shadow") : !owner.empty();
    if (shadow) {
      o.shadow = true;
      o.owner = owner;
    }
  }
  return out;
}

// Case-insensitive, so "SQLITE_stat1" counts as internal too.
bool is_internal(const std::string& name) { return starts_with_nocase(name, "sqlite_"); }

namespace {

// The first statement of a stored definition: anything after its end is never used.
std::string first_statement(const std::string& sql) {
  // A ';' inside a quote or comment leaves the prefix incomplete for sqlite3_complete, so only a
  // real end is cut at; the ';' itself is dropped, and text with no such end is returned whole.
  for (std::size_t at = sql.find(';'); at != std::string::npos; at = sql.find(';', at + 1)) {
    if (sqlite3_complete(sql.substr(0, at + 1).c_str())) return sql.substr(0, at);
  }
  return sql;
}

}  // namespace

// The object's own CREATE statement; SourceError when its stored text is something else.
std::string create_statement(const SchemaObject& o) {
  const std::string sql = first_statement(o.sql);
  std::vector<std::string> words;
  std::size_t at = 0;
  // Up to three leading words of letters, upper-cased; a quote, parenthesis or digit stops the
  // scan.
  while (words.size() < 3 && at < sql.size()) {
    while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at])))
      ++at;
    std::string w;
    while (at < sql.size() && std::isalpha(static_cast<unsigned char>(sql[at]))) {
      w += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[at++])));
    }
    if (w.empty()) break;
    words.push_back(w);
  }
  std::string keyword = o.type;
  for (char& c : keyword)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::set<std::string> modifiers = {"TEMP", "TEMPORARY", "VIRTUAL", "UNIQUE"};
  // Example: "create temp view v AS ..." stored for a view gives CREATE TEMP VIEW and passes
  // through the modifier; "CREATE TABLE ..." stored for an index fails.
  const bool ok =
      words.size() >= 2 && words[0] == "CREATE" &&
      (words[1] == keyword || (words.size() >= 3 && modifiers.count(words[1]) && words[2] == keyword));
  // Ending inside a comment or a quote, it would swallow what is written after it.
  if (!ok || !sqlite3_complete((sql + ";").c_str())) {
    throw SourceError("The stored definition of the " + o.type + " \"" + o.name + "\" is not a CREATE " +
                      keyword + " statement; the database may be damaged");
  }
  return sql;
}

namespace {

// A word, a quoted name or a mark of a statement; comments are left out.
struct Token {
  std::string text;  // a quoted name without its quotes
  bool quoted = false;
  std::size_t begin = 0, end = 0;  // where it is in the statement
};

bool word_char(char c) {
  // Bytes from 0x80 up count as word characters, so a UTF-8 name stays one token.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Four quote styles make one quoted token; a doubled closing quote is one quote character, except
// in brackets, where ']' always closes. An unclosed quote or block comment runs to the end, and
// any other mark is a one-character token.
std::vector<Token> tokens(const std::string& sql) {
  std::vector<Token> out;
  const std::size_t n = sql.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    const std::size_t begin = i;
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      // A line comment ends at its newline, which is then skipped as space, or at the end of the
      // text.
      i = std::min(sql.find('\n', i), n);
    } else if (sql.compare(i, 2, "/*") == 0) {
      const auto close = sql.find("*/", i + 2);
      i = close == std::string::npos ? n : close + 2;
    } else if (c == '"' || c == '\'' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      std::string text;
      for (++i; i < n; ++i) {
        if (sql[i] != close) {
          text += sql[i];
        } else if (close != ']' && i + 1 < n && sql[i + 1] == close) {
          text += close;  // a doubled quote
          ++i;
        } else {
          ++i;
          break;
        }
      }
      out.push_back({text, true, begin, i});
    } else if (word_char(c)) {
      while (i < n && word_char(sql[i]))
        ++i;
      out.push_back({sql.substr(begin, i - begin), false, begin, i});
    } else {
      out.push_back({std::string(1, c), false, begin, ++i});
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool is_mark(const Token& t, const char* text) { return !t.quoted && t.text == text; }

}  // namespace

VirtualTableDefinition virtual_table_definition(const std::string& sql) {
  VirtualTableDefinition d;
  const auto t = tokens(sql);
  // USING is a keyword: no bare name is spelt so.
  std::size_t at = 0;
  while (at < t.size() && (t[at].quoted || lower(t[at].text) != "using"))
    ++at;
  // The token after USING is the module, lower-cased; without a "(" after it the definition has no
  // arguments.
  if (++at >= t.size()) return d;
  d.module = lower(t[at].text);
  if (++at >= t.size() || !is_mark(t[at], "(")) return d;
  // The text between the parentheses, cut at the commas outside nested ones.
  int depth = 0;
  // depth counts the open inner parentheses. Example: "USING m(a, g(b, c), k='x,y')" gives "a",
  // "g(b, c)" and "k='x,y'", as a quoted text is one token and its comma does not split.
  std::size_t from = t[at].end;
  for (++at; at < t.size(); ++at) {
    const bool close = is_mark(t[at], ")");
    if (is_mark(t[at], "(")) ++depth;
    if ((close && depth == 0) || (is_mark(t[at], ",") && depth == 0)) {
      d.arguments.push_back(trimmed(sql.substr(from, t[at].begin - from)));
      from = t[at].end;
      if (close) break;
    } else if (close) {
      --depth;
    }
  }
  return d;
}

std::optional<std::string> VirtualTableDefinition::option(const std::string& key) const {
  for (const auto& a : arguments) {
    const auto t = tokens(a);
    // An argument matches when its first token is the unquoted key, in any case, followed by "=";
    // the first match wins.
    if (t.size() < 2 || t[0].quoted || lower(t[0].text) != lower(key) || !is_mark(t[1], "=")) continue;
    // A single value token comes back without its quotes: content='' gives the empty text and
    // content="docs" gives docs; "key=" alone also gives the empty text, and a longer value its
    // raw trimmed text.
    if (t.size() == 3) return t[2].text;
    return t.size() == 2 ? std::string() : trimmed(a.substr(t[2].begin));
  }
  return std::nullopt;
}

std::optional<std::string> VirtualTableDefinition::content_table() const {
  // Only fts4 and fts5 take a content table; an empty content option yields nothing.
  if (module != "fts4" && module != "fts5") return std::nullopt;
  const auto content = option("content");
  if (!content || content->empty()) return std::nullopt;  // its own text, or none (contentless)
  return content;
}

std::optional<std::string> missing_content_table(const std::vector<TableInfo>& chosen) {
  // Names are compared lower-cased, so a content table spelt "docs" is found among chosen tables
  // named "Docs"; the first full-text table whose content table is missing decides the message.
  std::set<std::string> have;
  for (const auto& t : chosen)
    have.insert(lower(t.name));
  for (const auto& t : chosen) {
    if (!t.is_virtual) continue;
    const auto content = virtual_table_definition(t.sql).content_table();
    if (content && !have.count(lower(*content))) {
      return "The full-text table \"" + t.name + "\" indexes the text of \"" + *content +
             "\", which is not among the chosen tables: choose it too, or leave the full-text table out";
    }
  }
  return std::nullopt;
}

}  // namespace kestro::service::sqlite
