/*
 * Reads the text of an isql metadata extraction back as statements and writes statements out again
 * as a script. split_script walks the text one character at a time and jumps over quoted runs and
 * comments whole, so a terminator inside them never ends a statement. It follows SET TERM to
 * change the terminator and drops isql's own commands. tokens gives each statement's words, names
 * and single characters with their offsets; split_script, isql_command and split_create_table test
 * those tokens, and split_create_table uses the offsets to cut the original text. write_script
 * reverses split_script, putting back SET TERM wherever the terminator changes.
 */
#include "engines/firebird/firebird_script.hpp"

#include <cctype>

namespace kestro::service::firebird {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && space(s[a]))
    ++a;
  while (b > a && space(s[b - 1]))
    --b;
  return s.substr(a, b - a);
}

// The end of a quoted run ('...' or "...", the quote doubled inside) that starts at `i`.
std::size_t quoted_end(const std::string& s, std::size_t i) {
  const char q = s[i];
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != q) continue;
    // A doubled quote stands for one quote inside the run, so both characters are passed over and
    // the run goes on.
    if (j + 1 < s.size() && s[j + 1] == q) {
      ++j;
      continue;
    }
    return j + 1;
  }
  // An unclosed run reaches to the end of the text: for "'abc" the result is 4.
  return s.size();
}

// The end of a comment that starts at `i`, or `i` when none does.
std::size_t comment_end(const std::string& s, std::size_t i) {
  if (s.compare(i, 2, "/*") == 0) {
    const std::size_t e = s.find("*/", i + 2);
    // An unclosed block comment runs to the end of the text.
    return e == std::string::npos ? s.size() : e + 2;
  }
  if (s.compare(i, 2, "--") == 0) {
    const std::size_t e = s.find('\n', i);
    // A line comment ends after its newline, so the newline is consumed with it: in "-- x\nSELECT"
    // the result is the index of 'S'.
    return e == std::string::npos ? s.size() : e + 1;
  }
  return i;
}

bool word_char(char c) {
  // Bytes from 0x80 up count as word characters, so a name written in UTF-8 stays one word.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string upper(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// isql's own commands, which the scripts written here bring themselves.
bool isql_command(const std::vector<Token>& t) {
  // A statement with no tokens, such as one made only of comments, is dropped like an isql
  // command.
  if (t.empty()) return true;
  if (t[0].is("COMMIT")) return true;
  // Only these four SET forms are dropped; a SET followed by any other word is kept as a
  // statement.
  return t[0].is("SET") && t.size() > 1 &&
         (t[1].is("TERM") || t[1].is("AUTODDL") || t[1].is("SQL") || t[1].is("NAMES"));
}

}  // namespace

std::vector<Token> tokens(const std::string& s, std::size_t limit) {
  std::vector<Token> out;
  std::size_t i = 0;
  // With a nonzero `limit`, reading stops once that many tokens are out, so a caller reading only
  // the head of a statement does not tokenize all of it.
  while (i < s.size() && (limit == 0 || out.size() < limit)) {
    if (space(s[i])) {
      ++i;
      continue;
    }
    if (const std::size_t e = comment_end(s, i); e != i) {
      i = e;
      continue;
    }
    Token t;
    t.begin = i;
    if (s[i] == '\'' || s[i] == '"') {
      t.end = quoted_end(s, i);
      t.kind = s[i] == '"' ? Token::Name : Token::String;
      const char q = s[i];
      // The closing quote is left out only when the run was closed; an unclosed run has no closing
      // quote to drop.
      const std::size_t inner_end = t.end > i + 1 && s[t.end - 1] == q ? t.end - 1 : t.end;
      for (std::size_t j = i + 1; j < inner_end; ++j) {
        t.text += s[j];
        // A doubled quote goes into the text once: 'it''s' gives the text it's.
        if (s[j] == q) ++j;
      }
    } else if (word_char(s[i])) {
      std::size_t j = i;
      while (j < s.size() && word_char(s[j]))
        ++j;
      t.end = j;
      t.kind = Token::Word;
      // Unquoted words are uppercased so that Token::is("CREATE") also matches "create".
      t.text = upper(s.substr(i, j - i));
    } else {
      // Any other character is a one-character token of kind Other, the kind a Token starts with.
      t.end = i + 1;
      t.text = s.substr(i, 1);
    }
    i = t.end;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<Statement> split_script(const std::string& s, std::string* create_database) {
  std::vector<Statement> out;
  std::string term = ";";
  std::size_t i = 0;
  while (i < s.size()) {
    // Between statements: white space and comments.
    if (space(s[i])) {
      ++i;
      continue;
    }
    if (const std::size_t e = comment_end(s, i); e != i) {
      const std::string comment = trim(s.substr(i, e - i));
      // Only comments between statements are looked at, and a later CREATE DATABASE comment
      // replaces an earlier one.
      if (create_database && comment.rfind("/* CREATE DATABASE", 0) == 0) *create_database = comment;
      i = e;
      continue;
    }
    // A statement: up to its terminator outside quotes and comments.
    const std::size_t start = i;
    // A last statement with no terminator runs to the end of the text.
    std::size_t end = s.size();
    while (i < s.size()) {
      // The terminator is tested at each position before quotes and comments are, but a quoted run
      // or comment is jumped over whole, so the ';' in 'a;b' does not end a statement.
      if (s.compare(i, term.size(), term) == 0) {
        end = i;
        i += term.size();
        break;
      }
      if (s[i] == '\'' || s[i] == '"') {
        i = quoted_end(s, i);
      } else if (const std::size_t e = comment_end(s, i); e != i) {
        i = e;
      } else {
        ++i;
      }
    }
    Statement st{trim(s.substr(start, end - start)), term};
    // Three tokens are enough both for the SET TERM test and for isql_command.
    const auto head = tokens(st.text, 3);
    if (head.size() >= 2 && head[0].is("SET") && head[1].is("TERM")) {
      // SET TERM <new>: the new terminator is what follows, up to white space.
      std::size_t a = head[1].end;
      while (a < st.text.size() && space(st.text[a]))
        ++a;
      std::size_t b = a;
      while (b < st.text.size() && !space(st.text[b]))
        ++b;
      // A SET TERM with nothing after it keeps the current terminator.
      if (b > a) term = st.text.substr(a, b - a);
      continue;
    }
    if (isql_command(head)) continue;
    out.push_back(std::move(st));
  }
  return out;
}

std::string write_script(const std::vector<Statement>& statements) {
  std::string out, term = ";";
  for (const auto& st : statements) {
    if (st.term != term) {
      // isql's SET TERM is itself ended by the old terminator: going from ';' to '^' writes "SET
      // TERM ^ ;".
      out += "SET TERM " + st.term + " " + term + "\n";
      term = st.term;
    }
    out += st.text + term + "\n\n";
  }
  // The script ends with ';' as its terminator again, the one isql starts with.
  if (term != ";") out += "SET TERM ; " + term + "\n";
  return out;
}

bool split_create_table(const std::string& text, TableParts& parts) {
  const auto t = tokens(text);
  std::size_t n = 0;
  // A leading CREATE is optional, so text that begins with TABLE is also accepted.
  if (n < t.size() && t[n].is("CREATE")) ++n;
  if (n + 1 < t.size() && t[n].is("GLOBAL") && t[n + 1].is("TEMPORARY")) n += 2;
  if (n >= t.size() || !t[n].is("TABLE")) return false;
  if (++n >= t.size() || !t[n].is_name()) return false;
  // `table` keeps the name as written, quotes included, while `name` is the token's text: unquoted
  // and uppercased, or the quoted name with doubled quotes collapsed.
  parts.table = text.substr(t[n].begin, t[n].end - t[n].begin);
  parts.name = t[n].text;
  // The column list: the first parenthesis after the name (an external file's name comes first).
  std::size_t open = n + 1;
  // A string before the parenthesis, such as an external file's name, is a String token and is
  // passed over.
  while (open < t.size() && t[open].text != "(")
    ++open;
  if (open >= t.size()) return false;
  std::vector<std::pair<std::size_t, std::size_t>> elements;  // token ranges
  std::size_t first = open + 1, close = 0;
  int depth = 0;
  for (std::size_t k = open + 1; k < t.size(); ++k) {
    // Only Other tokens can be parentheses or commas, so a "(" inside a string or quoted name
    // never changes the depth.
    const std::string& x = t[k].kind == Token::Other ? t[k].text : std::string();
    if (x == "(") ++depth;
    // The post-decrement tests the depth before it falls: in "(A NUMERIC(10,2), B INT)" the inner
    // ')' only brings the depth from 1 to 0, and the comma inside it, at depth 1, splits nothing.
    if (x == ")" && depth-- == 0) {
      elements.push_back({first, k});
      close = k;
      break;
    }
    if (x == "," && depth == 0) {
      elements.push_back({first, k});
      first = k + 1;
    }
  }
  // Without a matching ')' the statement cannot be split.
  if (close == 0) return false;
  std::string columns;
  parts.constraints.clear();
  for (const auto& [a, b] : elements) {
    // An empty element, as in "()" or "(A INT,,B INT)", makes the split fail.
    if (a >= b) return false;
    const std::string element = trim(text.substr(t[a].begin, t[b - 1].end - t[a].begin));
    std::size_t k = a;
    // "CONSTRAINT <name>" takes two tokens, so the test for the constraint's kind looks at the
    // token after them.
    if (t[k].is("CONSTRAINT")) k += 2;
    const bool constraint =
        k < b && (t[k].is("PRIMARY") || t[k].is("UNIQUE") || t[k].is("FOREIGN") || t[k].is("CHECK"));
    if (constraint) {
      parts.constraints.push_back(element);
    } else {
      columns += (columns.empty() ? "" : ",\n        ") + element;
    }
  }
  // A table whose elements are all constraints cannot be split.
  if (columns.empty()) return false;
  // Everything up to and including '(' and from ')' onward is kept, so clauses after the column
  // list stay in the statement.
  parts.columns_only = text.substr(0, t[open].end) + columns + text.substr(t[close].begin);
  return true;
}

}  // namespace kestro::service::firebird
