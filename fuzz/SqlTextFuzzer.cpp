// TSqlText's scanner over any SQL text: parameters are plain names found once each; rewriting
// the parameters (with their first spelling, or with the $n the database layer sends) changes
// nothing else the scanner sees; the statements of a script are pieces of it.

#include <string_view>

#include "FuzzSeeds.h"
#include "TSqlText.h"
#include "TStarterSql.h"

namespace {

bool IsName(std::string_view name) {
  if (name.empty())
    return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_')
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TSqlText sql(AsSeed(data, size));
  const std::vector<std::string>& parameters = sql.Parameters();
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    FUZZ_CHECK(IsName(parameters[i]));
    FUZZ_CHECK(sql.FindParameter(parameters[i]) == i);
  }

  // Every spelling of a name becomes its first one: same names, same places.
  const std::string respelled =
      sql.Rewrite([&](std::size_t index) { return ":" + parameters.at(index); });
  FUZZ_CHECK(TSqlText(respelled).Parameters() == parameters);
  FUZZ_CHECK(TSqlText(respelled).IsEmpty() == sql.IsEmpty());

  // What the database layer sends: no parameter is left in it.
  const std::string numbered =
      sql.Rewrite([](std::size_t index) { return "$" + std::to_string(index + 1); });
  FUZZ_CHECK(TSqlText(numbered).Parameters().empty());
  FUZZ_CHECK(TSqlText::SplitStatements(numbered).size() ==
             TSqlText::SplitStatements(sql.Text()).size());

  const std::vector<std::string> statements = TSqlText::SplitStatements(sql.Text());
  FUZZ_CHECK(statements.empty() == sql.IsEmpty());
  std::size_t from = 0;
  for (const std::string& statement : statements) {
    const std::size_t at = sql.Text().find(statement, from);
    FUZZ_CHECK(at != std::string::npos);
    from = at + statement.size();
  }
  return 0;
}

std::vector<std::string> FuzzSeeds() {
  std::vector<std::string> seeds;
  for (const char* backend : {"sqlite3", "postgresql"}) {
    const TStarterSql starter = TStarterSql::For(backend);
    for (const std::string* text : {&starter.Schema, &starter.RegisterSQL, &starter.LoginSQL,
                                    &starter.UserQuerySQL, &starter.GroupQuerySQL}) {
      seeds.push_back(*text);
    }
  }
  seeds.insert(seeds.end(),
               {
                   "SELECT * FROM t WHERE a = :UserCode AND b = :usercode::text",
                   "SELECT ':no', \"col:x\", `y:z` FROM t -- :c\nWHERE /* :d /* :e */ */ x = :X",
                   "SELECT E'it\\'s :not' || $tag$ :body $tag$ || $$ :b $$ FROM t WHERE y=:Y",
                   "INSERT INTO t VALUES (:a);; ; -- end\nSELECT :a", "/* unterminated :p",
                   "SELECT '\xD5\xC5:x' FROM \xD5\xC5$ WHERE z = :Z",  // GBK next to quotes
               });
  return seeds;
}
