// The filter language: syntax errors, and what each operator selects when the generated SQL
// runs against real rows.
#include "filter.hpp"

#include "filter_sql.hpp"
#include "list_query.hpp"
#include "record_table.hpp"
#include "sqlite_db.hpp"
#include "store/filter_escape.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>

namespace quellhaven::devstore {
namespace {

TEST(FilterParseTest, RefusesMalformedFilters) {
  // Covers missing operands, unclosed quotes and parentheses, doubled or single operator
  // characters, incomplete numbers, an exponent, and two conditions with nothing joining them. In
  // the one ending in a backslash and a quote, the backslash escapes the closing quote, so the
  // text never ends.
  const char* malformed[] = {
      "name =",          "= 'a'",           "name 'a'",         "name = 'a",       "(name = 'a'",
      "name = 'a')",     "name == 'a'",     "name = 'a' &&",    "name = 'a' & n = 1", "name = 'a' | n = 1",
      "()",              "name = 1.",       "name = 1.2.3",     "n > 1e5",         "name = 'a' name = 'b'",
      "name ! 'a'",      "name = \"a'",     "&& name = 'a'",    "name = 'a\\'",    "name = #",
  };
  for (const char* filter : malformed) {
    EXPECT_FALSE(parseFilter(filter).has_value()) << filter;
  }
}

// The result has two layers. The outer one says that parsing succeeded, the inner one whether
// there is a condition at all. Callers must check both before they use the tree.
TEST(FilterParseTest, EmptyFilterMeansNoCondition) {
  for (const char* filter : {"", "   ", "\t\n"}) {
    auto tree = parseFilter(filter);
    ASSERT_TRUE(tree.has_value()) << filter;
    EXPECT_FALSE(tree->has_value()) << filter;
  }
}

TEST(FilterParseTest, LimitsNestingAndLength) {
  // Wraps one comparison in depth pairs of parentheses: nested(2) gives "((n = 1))".
  auto nested = [](std::size_t depth) {
    std::string filter(depth, '(');
    filter.append("n = 1").append(depth, ')');
    return filter;
  };
  // One level over the limit is refused and exactly the limit is accepted, which pins the boundary
  // from both sides.
  std::string deep = nested(kMaxFilterDepth + 1);
  EXPECT_FALSE(parseFilter(deep).has_value());
  std::string fine = nested(kMaxFilterDepth);
  EXPECT_TRUE(parseFilter(fine).has_value());
  // The x characters alone use up the whole allowed length, so the field name, operator and quotes
  // around them push the filter over it.
  EXPECT_FALSE(parseFilter("name = '" + std::string(kMaxFilterLength, 'x') + "'").has_value());
}

TEST(FilterParseTest, QuotesAndEscapes) {
  // A backslash is removed only before the kind of quote that opened the text. Elsewhere it is an
  // ordinary character: in "a\'b" the text opened with a double quote, so both the backslash and
  // the single quote stay.
  struct Case {
    const char* filter;
    const char* value;
  } cases[] = {
      {R"(name = 'it\'s')", "it's"},
      {R"(name = "say \"hi\"")", R"(say "hi")"},
      {R"(name = "it's")", "it's"},
      {R"(name = 'say "hi"')", R"(say "hi")"},
      {R"(name = 'back\slash')", R"(back\slash)"},
      {R"(name = "a\'b")", R"(a\'b)"},
  };
  for (const Case& c : cases) {
    auto tree = parseFilter(c.filter);
    ASSERT_TRUE(tree.has_value() && tree->has_value()) << c.filter;
    EXPECT_EQ((*tree)->right.kind, Operand::Kind::Text) << c.filter;
    EXPECT_EQ((*tree)->right.text, c.value) << c.filter;
  }
}

// Keeps text from the filter out of the SQL. Field names are written as quoted column names, and
// each value becomes a "?" with its content in params, in the order of the placeholders.
TEST(FilterSqlTest, ValuesOnlyTravelAsParameters) {
  auto tree = parseFilter(R"(name = "x' OR 1=1 --" && n >= 5)");
  ASSERT_TRUE(tree && *tree);
  std::vector<std::string> columns = {"id", "name", "n"};
  auto sql = filterToSql(**tree, columns);
  ASSERT_TRUE(sql.has_value());
  EXPECT_EQ(sql->sql, R"((("name" = ?) AND ("n" >= ?)))");
  ASSERT_EQ(sql->params.size(), 2u);
  EXPECT_EQ(std::get<std::string>(sql->params[0]), "x' OR 1=1 --");
  // A whole number travels as a 64-bit integer. std::get would throw if the parameter held another
  // type.
  EXPECT_EQ(std::get<std::int64_t>(sql->params[1]), 5);
}

// These filters all parse, because the parser does not know the columns; filterToSql() refuses
// them. The cases place the unknown name on the left, in the second half of an "||", on the right,
// and as an "@" name.
TEST(FilterSqlTest, UnknownFieldsAreRefused) {
  std::vector<std::string> columns = {"id", "name"};
  for (const char* filter : {"nope = 1", "name = 'a' || nope ~ 'b'", "1 = name_", "@request.auth.id != ''"}) {
    auto tree = parseFilter(filter);
    ASSERT_TRUE(tree && *tree) << filter;
    EXPECT_FALSE(filterToSql(**tree, columns).has_value()) << filter;
  }
}

TEST(FilterSqlTest, LikePatterns) {
  // A value without a bare "%" is searched for anywhere: "_" and "\" are escaped and "%" is put at
  // both ends, so a_b becomes %a\_b%. Sequences already escaped are not escaped again. A bare "%"
  // means the caller wrote the pattern, so 50% stays as it is and matches only at the start.
  struct Case {
    const char* value;
    const char* pattern;
  } cases[] = {
      {"abc", "%abc%"},           {"a_b", "%a\\_b%"},   {"a\\b", "%a\\\\b%"},  {"50\\%", "%50\\%%"},
      {"a\\_b", "%a\\_b%"},       {"50%", "50%"},       {"%x_", "%x_"},        {"", "%%"},
  };
  for (const Case& c : cases) EXPECT_EQ(likePattern(c.value), c.pattern) << c.value;
}

// Rows in a real table, selected through the same path a list request takes.
class FilterRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Schema schema;
    schema.fields = {{"name", FieldKind::Text}, {"n", FieldKind::Number}};
    schema.created = schema.updated = true;
    table_ = std::make_unique<RecordTable>("things", schema);
    auto db = Database::open(":memory:", std::chrono::milliseconds(100));
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    ASSERT_TRUE(table_->ensure(*db_).has_value());
    // n differs in each row, so a condition on n can single out one of them. The names hold what
    // could be mistaken for syntax: "_", "%", both quotes, a backslash, and nothing at all.
    const std::pair<const char*, double> rows[] = {
        {"alpha", 1},           {"Beta", 2},          {"gamma_ray", 3},          {"50% off", 4},
        {"", 0},                {R"(it's "quoted")", 5}, {R"(back\slash)", 6}, {"paxrot", 7},
        {"1' OR '1'='1", 8},
    };
    for (const auto& [name, n] : rows) {
      RecordInput input;
      // Values are matched to fields by position, so this order must follow schema.fields.
      input.values = {FieldValue(std::string(name)), FieldValue(n)};
      auto stored = table_->insert(*db_, input);
      // Two checks, because the call can succeed without having stored a record.
      ASSERT_TRUE(stored.has_value() && stored->record);
      ids_[name] = stored->record->id;
    }
  }

  // The names of the rows `filter` selects, or {"<error>"} when it is refused.
  std::set<std::string> select(const std::string& filter) {
    // Goes through escaping, query decoding and parsing as a request would, so a mistake in any of
    // them shows up here. A page of 100 keeps all nine rows on one page.
    auto query = parseListQuery(QueryParams::parse("perPage=100&filter=" + store::escapeFilter(filter)), table_->columns());
    if (!query) return {"<error>"};
    auto page = table_->list(*db_, *query);
    // A marker different from "<error>", so SQL that the database rejects cannot pass for a filter
    // that was properly refused.
    if (!page) return {"<sql error: " + page.error().message + ">"};
    std::set<std::string> names;
    // values follows the schema order, so index 0 is name.
    for (const Record& r : page->items) names.insert(std::get<std::string>(r.values[0]));
    return names;
  }

  std::unique_ptr<RecordTable> table_;
  std::unique_ptr<Database> db_;
  // Ids are generated on insert, so a filter on id can only be built from what is noted here.
  std::map<std::string, std::string> ids_;
};

TEST_F(FilterRowsTest, EachOperatorSelectsTheRightRows) {
  using Names = std::set<std::string>;
  const Names all = {"alpha", "Beta", "gamma_ray", "50% off", "", R"(it's "quoted")", R"(back\slash)", "paxrot",
                     "1' OR '1'='1"};
  auto without = [&](std::initializer_list<const char*> drop) {
    Names rest = all;
    for (const char* d : drop) rest.erase(d);
    return rest;
  };
  // Some cases need a closer look. name > 'p' depends on case, while "~" does not. 'a_r' must miss
  // "paxrot", which it would match if "_" stood for any character. 'o%f' has a bare "%", so the
  // name would have to start with o and end with f, and "50% off" does not. null counts as the
  // empty text, and true and false as 1 and 0. n = 1 || n = 2 && n = 3 selects alpha because "&&"
  // binds tighter.
  struct Case {
    std::string filter;
    Names expected;
  } cases[] = {
      {"name = 'alpha'", {"alpha"}},
      {"name != 'alpha'", without({"alpha"})},
      {"n > 6", {"paxrot", "1' OR '1'='1"}},
      {"n >= 7", {"paxrot", "1' OR '1'='1"}},
      {"n < 1", {""}},
      {"n <= 1", {"", "alpha"}},
      {"n > -1", all},
      {"n = 2.0", {"Beta"}},
      {"name > 'p'", {"paxrot"}},
      {"name ~ 'ET'", {"Beta"}},
      {"name !~ 'a'", {"50% off", "", R"(it's "quoted")", "1' OR '1'='1"}},
      {"name ~ 'a_r'", {"gamma_ray"}},
      {"name ~ '50%'", {"50% off"}},
      {"name ~ 'o%f'", {}},
      {R"(name ~ '0\%')", {"50% off"}},
      {R"(name ~ 'k\s')", {R"(back\slash)"}},
      {"name = ''", {""}},
      {"name = null", {""}},
      {"name != ''", without({""})},
      {"name != null", without({""})},
      {"'' = name", {""}},
      {"n = true", {"alpha"}},
      {"n = false", {""}},
      {R"(name = "it's \"quoted\"")", {R"(it's "quoted")"}},
      {R"(name = 'it\'s "quoted"')", {R"(it's "quoted")"}},
      {R"(name = 'back\slash')", {R"(back\slash)"}},
      {"name = \"x' OR 1=1 --\"", {}},
      {"name = \"1' OR '1'='1\"", {"1' OR '1'='1"}},
      {"n = 1 || n = 2 && n = 3", {"alpha"}},
      {"n = 3 && n = 2 || n = 1", {"alpha"}},
      {"(n = 1 || n = 2) && n = 2", {"Beta"}},
      {"(n = 1 || (n = 2 && name = 'Beta')) && name != ''", {"alpha", "Beta"}},
      {"created >= '2000-01-01 00:00:00'", all},
      {"created < '2000-01-01 00:00:00'", {}},
      {"updated = created", all},
      {"  ", all},
      {"nope = 1", {"<error>"}},
      {"name = ", {"<error>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(select(c.filter), c.expected) << c.filter;
  // Kept out of the table above because the id is known only at run time.
  EXPECT_EQ(select("id = '" + ids_["Beta"] + "'"), Names{"Beta"});
}

}  // namespace
}  // namespace quellhaven::devstore
