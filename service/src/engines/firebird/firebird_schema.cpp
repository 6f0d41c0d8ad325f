#include "engines/firebird/firebird_schema.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include "engines/firebird/firebird_query.hpp"
#include "engines/firebird/firebird_script.hpp"

namespace kestro::service::firebird {

std::vector<TableColumn> firebird_columns(isc_db_handle* db, isc_tr_handle* tr, const TableInfo& table) {
  Query q(db, tr,
          "SELECT TRIM(rf.RDB$FIELD_NAME), f.RDB$FIELD_TYPE, COALESCE(f.RDB$FIELD_SUB_TYPE, 0), "
          "COALESCE(f.RDB$FIELD_SCALE, 0), COALESCE(f.RDB$FIELD_PRECISION, 0), "
          "COALESCE(f.RDB$CHARACTER_LENGTH, f.RDB$FIELD_LENGTH), COALESCE(f.RDB$CHARACTER_SET_ID, 0), "
          "f.RDB$COMPUTED_BLR IS NOT NULL, COALESCE(rf.RDB$NULL_FLAG, 0) "
          "FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
          "WHERE rf.RDB$RELATION_NAME = CAST(? AS VARCHAR(63)) ORDER BY rf.RDB$FIELD_POSITION",
          {table.name});
  std::vector<TableColumn> out;
  while (q.fetch()) {
    const int type = std::atoi(q.text(1).c_str());
    const int sub = std::atoi(q.text(2).c_str());
    const int scale = std::atoi(q.text(3).c_str());
    const int precision = std::atoi(q.text(4).c_str());
    const int length = std::atoi(q.text(5).c_str());
    const bool octets = std::atoi(q.text(6).c_str()) == 1;
    std::string d;
    if ((type == 7 || type == 8 || type == 16) && scale < 0) {
      d = (sub == 2 ? "DECIMAL(" : "NUMERIC(") + std::to_string(precision ? precision : 18) + "," +
          std::to_string(-scale) + ")";
    } else {
      switch (type) {
        case 7:
          d = "SMALLINT";
          break;
        case 8:
          d = "INTEGER";
          break;
        case 16:
          d = "BIGINT";
          break;
        case 10:
          d = "FLOAT";
          break;
        case 27:
          d = "DOUBLE PRECISION";
          break;
        case 12:
          d = "DATE";
          break;
        case 13:
          d = "TIME";
          break;
        case 35:
          d = "TIMESTAMP";
          break;
        case 23:
          d = "BOOLEAN";
          break;
        case 14:
          d = "CHAR(" + std::to_string(length) + ")" + (octets ? " CHARACTER SET OCTETS" : "");
          break;
        case 37:
          d = "VARCHAR(" + std::to_string(length) + ")" + (octets ? " CHARACTER SET OCTETS" : "");
          break;
        case 261:
          d = "BLOB SUB_TYPE " + std::string(sub == 1 ? "TEXT" : "BINARY");
          break;
        default:
          d = "VARCHAR(8191)";
      }
    }
    out.push_back({q.text(0), d, q.cell(7).flag, q.text(8) == "1"});
  }
  return out;
}

namespace {

// An object of the database as its dependencies name it: a class letter and its name.
// R relation (table or view), T trigger, F field or domain, P procedure, U function,
// K package, I index, X exception, G generator, C collation.
using Key = std::string;
Key key(char cls, const std::string& name) { return std::string(1, cls) + name; }

char class_of_dependency(int type) {
  switch (type) {
    case 0:
    case 1:
      return 'R';
    case 2:
      return 'T';
    case 3:
    case 9:
      return 'F';
    case 5:
      return 'P';
    case 7:
      return 'X';
    case 10:
      return 'I';
    case 14:
      return 'G';
    case 15:
      return 'U';
    case 17:
      return 'C';
    case 18:
    case 19:
      return 'K';
    default:
      return '?';
  }
}

char class_of_word(const Token& t) {
  if (t.is("TABLE") || t.is("VIEW") || t.is("COLUMN")) return 'R';
  if (t.is("TRIGGER")) return 'T';
  if (t.is("DOMAIN")) return 'F';
  if (t.is("PROCEDURE") || t.is("PARAMETER")) return 'P';
  if (t.is("FUNCTION") || t.is("EXTERNAL")) return 'U';
  if (t.is("PACKAGE")) return 'K';
  if (t.is("INDEX")) return 'I';
  if (t.is("EXCEPTION")) return 'X';
  if (t.is("SEQUENCE") || t.is("GENERATOR")) return 'G';
  if (t.is("COLLATION")) return 'C';
  return 0;
}

// What the database says of its objects beyond the extracted script: what each reads, the
// relation of each trigger and index, the CHECK constraints' texts and the computed columns.
struct Catalogue {
  std::map<Key, std::set<Key>> reads;
  std::map<std::string, std::string> relation_of_trigger, relation_of_index;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> checks;  // table: (source, trigger)
  std::map<std::pair<std::string, std::string>, std::string> computed;             // (table, column): field
};

Catalogue read_catalogue(isc_db_handle* db, isc_tr_handle* tr) {
  Catalogue c;
  {
    Query q(db, tr,
            "SELECT TRIM(RDB$DEPENDENT_NAME), RDB$DEPENDENT_TYPE, TRIM(RDB$DEPENDED_ON_NAME), "
            "RDB$DEPENDED_ON_TYPE FROM RDB$DEPENDENCIES",
            {});
    while (q.fetch()) {
      c.reads[key(class_of_dependency(std::atoi(q.text(1).c_str())), q.text(0))].insert(
          key(class_of_dependency(std::atoi(q.text(3).c_str())), q.text(2)));
    }
  }
  {
    Query q(db, tr,
            "SELECT TRIM(RDB$TRIGGER_NAME), TRIM(RDB$RELATION_NAME) FROM RDB$TRIGGERS "
            "WHERE RDB$RELATION_NAME IS NOT NULL",
            {});
    while (q.fetch()) {
      c.relation_of_trigger[q.text(0)] = q.text(1);
      c.reads[key('T', q.text(0))].insert(key('R', q.text(1)));
    }
  }
  {
    Query q(db, tr, "SELECT TRIM(RDB$INDEX_NAME), TRIM(RDB$RELATION_NAME) FROM RDB$INDICES", {});
    while (q.fetch()) {
      c.relation_of_index[q.text(0)] = q.text(1);
      c.reads[key('I', q.text(0))].insert(key('R', q.text(1)));
    }
  }
  {
    Query q(db, tr,
            "SELECT TRIM(rc.RDB$RELATION_NAME), TRIM(t.RDB$TRIGGER_NAME), t.RDB$TRIGGER_SOURCE "
            "FROM RDB$RELATION_CONSTRAINTS rc JOIN RDB$CHECK_CONSTRAINTS cc "
            "ON cc.RDB$CONSTRAINT_NAME = rc.RDB$CONSTRAINT_NAME JOIN RDB$TRIGGERS t "
            "ON t.RDB$TRIGGER_NAME = cc.RDB$TRIGGER_NAME WHERE rc.RDB$CONSTRAINT_TYPE = 'CHECK'",
            {});
    while (q.fetch())
      c.checks[q.text(0)].push_back({q.text(2), q.text(1)});
  }
  {
    Query q(db, tr,
            "SELECT TRIM(rf.RDB$RELATION_NAME), TRIM(rf.RDB$FIELD_NAME), TRIM(rf.RDB$FIELD_SOURCE) "
            "FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
            "WHERE f.RDB$COMPUTED_BLR IS NOT NULL",
            {});
    while (q.fetch())
      c.computed[{q.text(0), q.text(1)}] = q.text(2);
  }
  return c;
}

// Where a statement of the extracted script goes and what it belongs to.
struct Placed {
  enum Kind { Global, Table, View, Computed, Other } kind = Other;
  int before = -1;          // its rank among what goes before the rows; -1: after them
  std::string on;           // the relation it is part of, if any
  std::vector<Key> owners;  // the objects it needs
};

bool ends_with_text(const std::string& text, const std::string& tail) {
  std::string a = text, b = tail;
  while (!b.empty() && std::isspace(static_cast<unsigned char>(b.back())))
    b.pop_back();
  return !b.empty() && a.size() >= b.size() && a.compare(a.size() - b.size(), b.size(), b) == 0;
}

Placed place(const Statement& st, const Catalogue& c) {
  const auto t = tokens(st.text);
  Placed p;
  if (t.empty()) return p;
  auto at = [&](std::size_t k) -> const Token& {
    static const Token none;
    return k < t.size() ? t[k] : none;
  };
  std::size_t n = 0;
  const bool create = at(0).is("CREATE") || at(0).is("RECREATE");
  if (create) {
    n = 1;
    if (at(1).is("OR") && at(2).is("ALTER")) n = 3;
  } else if (at(0).is("ALTER") || at(0).is("DECLARE")) {
    n = 1;
  }
  const Token& what = at(n);
  const std::string name = at(n + 1).is_name() ? at(n + 1).text : "";
  if (create && (what.is("TABLE") || (what.is("GLOBAL") && at(n + 1).is("TEMPORARY")))) {
    p.kind = Placed::Table;
    p.before = 3;
    p.on = what.is("TABLE") ? name : at(n + 3).text;
    p.owners = {key('R', p.on)};
  } else if (create && (what.is("GENERATOR") || what.is("SEQUENCE"))) {
    p.kind = Placed::Global;
    p.before = 1;
    p.owners = {key('G', name)};
  } else if (create && what.is("DOMAIN")) {
    p.kind = Placed::Global;
    p.before = 2;
    p.owners = {key('F', name)};
  } else if (create && what.is("EXCEPTION")) {
    p.kind = Placed::Global;
    p.before = 4;
    p.owners = {key('X', name)};
  } else if ((create && (what.is("COLLATION") || what.is("ROLE"))) ||
             (at(0).is("DECLARE") && (what.is("EXTERNAL") || what.is("FILTER")))) {
    p.kind = Placed::Global;
    p.before = 0;
    if (what.is("EXTERNAL")) p.owners = {key('U', at(n + 2).text)};
    if (what.is("COLLATION")) p.owners = {key('C', name)};
  } else if (create && what.is("VIEW")) {
    p.kind = Placed::View;
    p.on = name;
    p.owners = {key('R', name)};
  } else if (what.is("TRIGGER")) {
    p.owners = {key('T', name)};
    if (auto r = c.relation_of_trigger.find(name); r != c.relation_of_trigger.end()) p.on = r->second;
  } else if (what.is("PROCEDURE") || what.is("FUNCTION") || what.is("PACKAGE")) {
    const bool body = what.is("PACKAGE") && at(n + 1).is("BODY");
    p.owners = {key(class_of_word(what), at(n + (body ? 2 : 1)).text)};
  } else if (what.is("INDEX") || (create && (what.is("UNIQUE") || what.is("ASC") || what.is("ASCENDING") ||
                                             what.is("DESC") || what.is("DESCENDING")))) {
    for (std::size_t k = n; k < t.size(); ++k) {
      if (t[k].is("INDEX") && at(k + 1).is_name()) {
        p.owners.push_back(key('I', t[k + 1].text));
        if (auto r = c.relation_of_index.find(t[k + 1].text); r != c.relation_of_index.end())
          p.on = r->second;
      }
      if (t[k].is("ON") && at(k + 1).is_name()) p.on = t[k + 1].text;
    }
    if (!p.on.empty()) p.owners.push_back(key('R', p.on));
  } else if (at(0).is("ALTER") && what.is("TABLE")) {
    p.on = name;
    p.owners = {key('R', name)};
    for (std::size_t k = n + 2; k < t.size(); ++k) {
      if (t[k].is("REFERENCES") && at(k + 1).is_name()) p.owners.push_back(key('R', t[k + 1].text));
    }
    if (at(n + 2).is("ALTER")) {
      const std::size_t col = at(n + 3).is("COLUMN") ? n + 4 : n + 3;
      if (auto f = c.computed.find({name, at(col).text}); f != c.computed.end()) {
        p.kind = Placed::Computed;
        p.owners.push_back(key('F', f->second));
      }
    }
    if (auto checks = c.checks.find(name); checks != c.checks.end()) {
      for (const auto& [source, trigger] : checks->second) {
        if (ends_with_text(st.text, source)) p.owners.push_back(key('T', trigger));
      }
    }
  } else if (at(0).is("ALTER") && what.is("DOMAIN")) {
    p.owners = {key('F', name)};
  } else if (at(0).is("GRANT") || at(0).is("COMMENT")) {
    for (std::size_t k = 1; k < t.size(); ++k) {
      const bool on = t[k].is("ON"), to = t[k].is("TO");
      if (!on && !to) continue;
      char cls = class_of_word(at(k + 1));
      std::size_t nk = cls ? k + 2 : k + 1;
      if (cls == 'U' && at(nk).is("FUNCTION")) ++nk;  // COMMENT ON EXTERNAL FUNCTION
      if (!cls && on) cls = 'R';
      if (cls && at(nk).is_name()) {
        p.owners.push_back(key(cls, t[nk].text));
        if (on && cls == 'R') p.on = t[nk].text;
      }
      if (at(0).is("COMMENT")) break;
    }
  }
  return p;
}

std::string first_line(const std::string& text) {
  const std::size_t e = text.find('\n');
  return e == std::string::npos ? text : text.substr(0, e) + " ...";
}

long long generator_value(isc_db_handle* db, isc_tr_handle* tr, const std::string& generator) {
  Query q(db, tr, "SELECT GEN_ID(" + quote_identifier(generator) + ", 0) FROM RDB$DATABASE", {});
  return q.fetch() ? std::atoll(q.text(0).c_str()) : 0;
}

}  // namespace

SchemaSql firebird_schema(isc_db_handle* db, isc_tr_handle* tr, const std::string& path,
                          const std::string& extracted, const std::vector<TableInfo>& chosen,
                          const std::vector<TableInfo>& offered) {
  std::string create_database;
  const auto statements = split_script(extracted, &create_database);
  const Catalogue catalogue = read_catalogue(db, tr);

  // Left out: the relations offered but not chosen, and whatever reads one of them.
  std::set<std::string> chosen_names, left_relations;
  for (const auto& t : chosen)
    chosen_names.insert(t.name);
  std::set<Key> left;
  for (const auto& t : offered) {
    if (chosen_names.count(t.name)) continue;
    left_relations.insert(t.name);
    left.insert(key('R', t.name));
  }
  for (bool grew = !left.empty(); grew;) {
    grew = false;
    for (const auto& [object, reads] : catalogue.reads) {
      if (left.count(object)) continue;
      for (const auto& r : reads) {
        if (left.count(r)) {
          left.insert(object);
          grew = true;
          break;
        }
      }
    }
  }

  std::vector<std::pair<int, Statement>> before;
  std::vector<Statement> keys, after;
  std::vector<std::string> noted;
  for (const auto& st : statements) {
    const Placed p = place(st, catalogue);
    const bool dropped =
        std::any_of(p.owners.begin(), p.owners.end(), [&](const Key& k) { return left.count(k) > 0; });
    if (dropped) {
      if (!p.on.empty() && left_relations.count(p.on)) continue;  // part of a relation not chosen
      if (p.kind == Placed::View || p.kind == Placed::Computed) {
        // The table or view it reads itself, where it reads one; else it reads one through others.
        std::string needs;
        for (const auto& owner : p.owners) {
          const auto r = catalogue.reads.find(owner);
          if (r == catalogue.reads.end()) continue;
          for (const auto& k : r->second) {
            if (needs.empty() && k[0] == 'R' && left_relations.count(k.substr(1))) needs = k.substr(1);
          }
        }
        const std::string what = p.kind == Placed::View ? "The view \"" + p.on + "\""
                                                        : "A computed column of the table \"" + p.on + "\"";
        throw SourceError(what + " reads " + (needs.empty() ? "a table or view" : "\"" + needs + "\"") +
                          " that is not chosen: choose it too");
      }
      noted.push_back(first_line(st.text));
      continue;
    }
    TableParts parts;
    if (p.kind == Placed::Table && split_create_table(st.text, parts)) {
      before.push_back({p.before, {parts.columns_only, st.term}});
      for (const auto& c : parts.constraints)
        keys.push_back({"ALTER TABLE " + parts.table + " ADD " + c, ";"});
    } else if (p.before >= 0) {
      before.push_back({p.before, st});
    } else {
      after.push_back(st);
    }
  }
  std::stable_sort(before.begin(), before.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keys first, PRIMARY KEY and UNIQUE ahead of the FOREIGN KEYs that refer to them.
  std::stable_partition(keys.begin(), keys.end(), [](const Statement& s) {
    return s.text.find(" FOREIGN KEY") == std::string::npos && s.text.find(" CHECK") == std::string::npos;
  });

  // The generators' values and identity columns' from this moment on: the rows were read in
  // the same transaction, so no value a row holds is past them. SET GENERATOR keeps the
  // generator's START WITH, which ALTER SEQUENCE ... RESTART WITH would change.
  std::vector<Statement> values;
  {
    Query q(db, tr,
            "SELECT TRIM(RDB$GENERATOR_NAME) FROM RDB$GENERATORS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 "
            "ORDER BY 1",
            {});
    std::vector<std::string> generators;
    while (q.fetch())
      generators.push_back(q.text(0));
    for (const auto& g : generators) {
      values.push_back(
          {"SET GENERATOR " + quote_identifier(g) + " TO " + std::to_string(generator_value(db, tr, g)),
           ";"});
    }
    Query id(db, tr,
             "SELECT TRIM(RDB$RELATION_NAME), TRIM(RDB$FIELD_NAME), TRIM(RDB$GENERATOR_NAME) "
             "FROM RDB$RELATION_FIELDS WHERE RDB$GENERATOR_NAME IS NOT NULL ORDER BY 1, 2",
             {});
    std::vector<std::array<std::string, 3>> identities;
    while (id.fetch())
      identities.push_back({id.text(0), id.text(1), id.text(2)});
    for (const auto& [table, column, generator] : identities) {
      if (left_relations.count(table)) continue;
      values.push_back({"ALTER TABLE " + quote_identifier(table) + " ALTER " + quote_identifier(column) +
                            " RESTART WITH " + std::to_string(generator_value(db, tr, generator)),
                        ";"});
    }
  }

  SchemaSql out;
  std::vector<Statement> first;
  for (auto& [rank, st] : before)
    first.push_back(std::move(st));
  out.before = "-- The schema of the Firebird database " + path +
               " before its rows, from Firebird's metadata extraction (isql -x).\n"
               "-- Run in a new empty database made as this says:\n" +
               (create_database.empty() ? "" : create_database + "\n") + "SET SQL DIALECT 3;\n\n" +
               write_script(first) + "COMMIT WORK;\n";
  std::string header = "-- The schema of the Firebird database " + path +
                       " after its rows: keys, CHECK constraints, indexes, views, procedures, triggers,\n"
                       "-- grants, and the generators' values.\n";
  if (!noted.empty()) {
    header += "-- Left out, for each reads a table or view that is not in this backup:\n";
    for (const auto& n : noted)
      header += "--   " + n + "\n";
  }
  std::vector<Statement> rest = keys;
  rest.insert(rest.end(), after.begin(), after.end());
  rest.insert(rest.end(), values.begin(), values.end());
  out.after = header + "SET SQL DIALECT 3;\n\n" + write_script(rest) + "COMMIT WORK;\n";
  return out;
}

}  // namespace kestro::service::firebird
