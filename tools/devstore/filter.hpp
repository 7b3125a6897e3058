// The record filter language: comparisons of fields and literals joined by && and || with
// parentheses, parsed into a tree. Turning a tree into SQL is filter_sql.hpp's job.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::devstore {

struct Operand {
  enum class Kind { Field, Text, Number, Null, True, False };
  Kind kind = Kind::Null;
  // Field: the name as written. Text: the value with quote escapes resolved.
  // Number: the literal as written ("-12", "1.5").
  std::string text;
};

enum class CompareOp { Equal, NotEqual, Greater, GreaterOrEqual, Less, LessOrEqual, Like, NotLike };

struct FilterNode {
  enum class Kind { Compare, And, Or };
  Kind kind = Kind::Compare;
  // Kind::Compare only.
  Operand left;
  CompareOp op = CompareOp::Equal;
  Operand right;
  // Kind::And / Kind::Or: two or more operands, in the order written.
  std::vector<FilterNode> children;
};

// Longest filter text accepted, and deepest nesting of parentheses.
inline constexpr std::size_t kMaxFilterLength = 3500;
inline constexpr int kMaxFilterDepth = 32;

// Parses a filter. Grammar: expr = and ("||" and)*; and = term ("&&" term)*;
// term = "(" expr ")" | operand op operand; op = "=" "!=" ">" ">=" "<" "<=" "~" "!~";
// operand = name | 'text' | "text" | number | null | true | false. Inside quotes a backslash
// before the quote character stands for that character; other backslashes stay as written.
// Returns nullopt for a filter that is empty or only blanks. Fails with a description of the
// first syntax error (the text is for logs; callers answer 400). Does not check field names.
base::Result<std::optional<FilterNode>> parseFilter(std::string_view filter);

}  // namespace quellhaven::devstore
