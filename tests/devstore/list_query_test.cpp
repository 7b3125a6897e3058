// Query-string decoding and the list options taken from it.
#include "list_query.hpp"

#include <gtest/gtest.h>

namespace quellhaven::devstore {
namespace {

// Sort and filter may name only these columns; the refusal tests below use names that are not in
// the list.
const std::vector<std::string> kColumns = {"id", "created", "updated", "status", "nsapp"};

TEST(QueryParamsTest, DecodesLikeGo) {
  // The pair ";f=1" is dropped for its semicolon. In k%3D=v the split comes before the decoding,
  // so the name is "k=". A name without "=" yields the empty text, which differs from nullopt for
  // a name that is not there.
  auto params = QueryParams::parse("a=1+2&b=%41%2B&a=second&c&d=&bad=%zz&e=x%20y&;f=1&k%3D=v");
  EXPECT_EQ(params.get("a"), "1 2");  // first value wins, "+" is a blank
  EXPECT_EQ(params.get("b"), "A+");
  EXPECT_EQ(params.get("c"), "");
  EXPECT_EQ(params.get("d"), "");
  EXPECT_EQ(params.get("bad"), std::nullopt);  // malformed escape: pair dropped
  EXPECT_EQ(params.get("e"), "x y");
  EXPECT_EQ(params.get("f"), std::nullopt);
  EXPECT_EQ(params.get("k="), "v");
  EXPECT_EQ(params.get("missing"), std::nullopt);
}

TEST(ListQueryTest, PagingDefaultsAndLimits) {
  // Zero, negative and empty values fall back to page 1 and 30 per page, while anything above 1000
  // is cut to 1000. None of these is an error. In page=%2B2 the value decodes to "+2", which is a
  // valid number.
  struct Case {
    const char* query;
    std::int64_t page;
    std::int64_t perPage;
  } cases[] = {
      {"", 1, 30},
      {"page=3&perPage=10", 3, 10},
      {"page=0&perPage=0", 1, 30},
      {"page=-4&perPage=-1", 1, 30},
      {"perPage=1000", 1, 1000},
      {"perPage=1001", 1, 1000},
      {"perPage=99999999999", 1, 1000},
      {"page=%2B2", 2, 30},
      {"page=&perPage=", 1, 30},
  };
  for (const Case& c : cases) {
    auto query = parseListQuery(QueryParams::parse(c.query), kColumns);
    ASSERT_TRUE(query.has_value()) << c.query;
    EXPECT_EQ(query->page, c.page) << c.query;
    EXPECT_EQ(query->perPage, c.perPage) << c.query;
  }
}

TEST(ListQueryTest, RefusesBadInput) {
  // page=+2 fails because the "+" decodes to a blank, and the 20-digit page does not fit in 64
  // bits. Column names are case-sensitive, and an empty key between two commas is refused.
  for (const char* q : {"page=abc", "page=+2", "perPage=1.5", "page=2x", "page=99999999999999999999", "perPage=%20",
                        "sort=unknown", "sort=-created,,id", "sort=Created", "filter=status%3D", "filter=nope%3D1"}) {
    EXPECT_FALSE(parseListQuery(QueryParams::parse(q), kColumns).has_value()) << q;
  }
}

TEST(ListQueryTest, SortKeys) {
  // The bare "+" before status arrives as a blank and is trimmed, so that key is ascending simply
  // by default. Names come out as quoted columns, and @random as a function call.
  auto query = parseListQuery(QueryParams::parse("sort=-created,+status,%20nsapp%20,@random"), kColumns);
  ASSERT_TRUE(query.has_value());
  ASSERT_EQ(query->sort.size(), 4u);
  EXPECT_EQ(query->sort[0].expression, "\"created\"");
  EXPECT_TRUE(query->sort[0].descending);
  EXPECT_EQ(query->sort[1].expression, "\"status\"");
  EXPECT_FALSE(query->sort[1].descending);
  EXPECT_EQ(query->sort[2].expression, "\"nsapp\"");
  EXPECT_EQ(query->sort[3].expression, "RANDOM()");

  // An empty sort means no sort keys, unlike an empty key inside a list.
  auto none = parseListQuery(QueryParams::parse("sort="), kColumns);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->sort.empty());
}

TEST(ListQueryTest, FilterAndSkipTotal) {
  // The escaping the service uses: blanks as "+", everything else but [A-Za-z0-9-_.~] as %XX.
  auto query = parseListQuery(
      QueryParams::parse("filter=status%3D%27sucess%27%26%26nsapp~%27my+app%27&skipTotal=1"), kColumns);
  ASSERT_TRUE(query.has_value());
  ASSERT_TRUE(query->filter.has_value());
  ASSERT_EQ(query->filter->params.size(), 2u);
  EXPECT_EQ(std::get<std::string>(query->filter->params[0]), "sucess");
  // The "~" value is already wrapped in "%" here, so it can be bound as a pattern directly.
  EXPECT_EQ(std::get<std::string>(query->filter->params[1]), "%my app%");
  EXPECT_TRUE(query->skipTotal);

  for (const char* word : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(parseBoolWord(word)) << word;
  // Any word outside the accepted ones counts as false, not as an error, so skipTotal=yes still
  // counts.
  for (const char* word : {"0", "false", "yes", "", "2"}) EXPECT_FALSE(parseBoolWord(word)) << word;
}

}  // namespace
}  // namespace quellhaven::devstore
