// A development-store list filter through the parser and, when it parses, the SQL builder:
// every literal must end up as a bound parameter, never as SQL text.
#include "fuzz_support.hpp"

#include "filter.hpp"
#include "filter_sql.hpp"

#include <algorithm>
#include <array>
#include <string>

using namespace quellhaven;

namespace {

const std::array<std::string, 6> kColumns{"id", "random_id", "type", "status", "nsapp", "created"};

// Parentheses outside single-quoted SQL strings balance.
bool balanced(std::string_view sql) {
  int depth = 0;
  bool quoted = false;
  for (char c : sql) {
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return false;
  }
  return depth == 0 && !quoted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tree = devstore::parseFilter(fuzz::asText(data, size));
  if (!tree) {
    fuzz::require(!tree.error().message.empty(), "a syntax error without a description");
    return 0;
  }
  if (!*tree) return 0;
  auto sql = devstore::filterToSql(**tree, kColumns);
  if (!sql) return 0;
  auto placeholders = static_cast<std::size_t>(std::count(sql->sql.begin(), sql->sql.end(), '?'));
  fuzz::require(placeholders == sql->params.size(), "placeholders and bound values differ in number");
  fuzz::require(balanced(sql->sql), "unbalanced parentheses or quotes in the SQL");
  return 0;
}
