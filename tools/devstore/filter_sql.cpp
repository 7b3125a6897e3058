// Building the SQL condition of a filter tree.
#include "filter_sql.hpp"

#include <charconv>

namespace quellhaven::devstore {
namespace {
using base::Error;

// Walks a filter tree from left to right and appends to one SqlFragment, adding a literal's value
// to params before the next operand is written, so placeholders and values stay in step.
// filterToSql starts a Builder at the root; node recurses through And and Or, compare picks the
// SQL form for the operator, and operand writes one side. A failure can leave half a condition in
// the Builder, so filterToSql returns the error and drops that text.
bool isLikeSpecial(char c) { return c == '\\' || c == '%' || c == '_'; }

// True when `value` holds a "%" that no backslash escapes.
bool hasUnescapedPercent(std::string_view value) {
  // In "\%" the scan jumps over the percent sign, but in "\\%" the first backslash consumes the
  // second, so the percent sign counts.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\') {
      ++i;  // the next character is escaped
    } else if (value[i] == '%') {
      return true;
    }
  }
  return false;
}

bool isEmptyLiteral(const Operand& operand) {
  return operand.kind == Operand::Kind::Null || (operand.kind == Operand::Kind::Text && operand.text.empty());
}

// Holds only a view of the column list, which must outlive it, and is spent once take() has moved
// the fragment out.
class Builder {
 public:
  explicit Builder(std::span<const std::string> columns) : columns_(columns) {}

  base::Result<void> node(const FilterNode& n) {
    if (n.kind == FilterNode::Kind::Compare) return compare(n);
    // Every group gets its own parentheses, so the tree's grouping holds whatever precedence SQL
    // gives AND and OR.
    out_.sql += '(';
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      if (i > 0) out_.sql += n.kind == FilterNode::Kind::And ? " AND " : " OR ";
      if (auto r = node(n.children[i]); !r) return r;
    }
    out_.sql += ')';
    return {};
  }

  SqlFragment take() { return std::move(out_); }

 private:
  base::Result<void> compare(const FilterNode& n) {
    switch (n.op) {
      case CompareOp::Equal:
      case CompareOp::NotEqual:
        return equality(n);
      case CompareOp::Like:
      case CompareOp::NotLike:
        return like(n);
      default:
        break;
    }
    const char* op = n.op == CompareOp::Greater          ? " > "
                     : n.op == CompareOp::GreaterOrEqual ? " >= "
                     : n.op == CompareOp::Less           ? " < "
                                                         : " <= ";
    out_.sql += '(';
    if (auto r = operand(n.left); !r) return r;
    out_.sql += op;
    if (auto r = operand(n.right); !r) return r;
    out_.sql += ')';
    return {};
  }

  base::Result<void> equality(const FilterNode& n) {
    bool equal = n.op == CompareOp::Equal;
    bool leftEmpty = isEmptyLiteral(n.left);
    bool rightEmpty = isEmptyLiteral(n.right);
    // Two empty literals name no column, so a constant condition stands in: null = '' is true and
    // null != '' is false.
    if (leftEmpty && rightEmpty) {
      out_.sql += equal ? "('' = '')" : "('' != '')";
      return {};
    }
    if (leftEmpty || rightEmpty) {
      // Comparing with nothing: NULL counts as empty too.
      const Operand& other = leftEmpty ? n.right : n.left;
      // In SQL NULL = '' yields NULL, not true, so NULL needs its own test: title = '' becomes
      // ("title" = '' OR "title" IS NULL). The operand is written twice, and a literal there also
      // binds twice to match its two placeholders.
      out_.sql += '(';
      if (auto r = operand(other); !r) return r;
      out_.sql += equal ? " = '' OR " : " != '' AND ";
      if (auto r = operand(other); !r) return r;
      out_.sql += equal ? " IS NULL)" : " IS NOT NULL)";
      return {};
    }
    out_.sql += '(';
    if (auto r = operand(n.left); !r) return r;
    out_.sql += equal ? " = " : " != ";
    if (auto r = operand(n.right); !r) return r;
    out_.sql += ')';
    return {};
  }

  base::Result<void> like(const FilterNode& n) {
    out_.sql += '(';
    if (auto r = operand(n.left); !r) return r;
    out_.sql += n.op == CompareOp::Like ? " LIKE " : " NOT LIKE ";
    // Only text and number literals become patterns here; a field on the right supplies its stored
    // value as the pattern unchanged.
    if (n.right.kind == Operand::Kind::Text || n.right.kind == Operand::Kind::Number) {
      out_.sql += '?';
      out_.params.emplace_back(likePattern(n.right.text));
    } else if (auto r = operand(n.right); !r) {
      return r;
    }
    out_.sql += " ESCAPE '\\')";
    return {};
  }

  base::Result<void> operand(const Operand& o) {
    switch (o.kind) {
      case Operand::Kind::Field: {
        for (const std::string& column : columns_) {
          if (column == o.text) {
            out_.sql.append("\"").append(column).append("\"");
            return {};
          }
        }
        return Error{"unknown field \"" + o.text + "\""};
      }
      case Operand::Kind::Text:
        out_.sql += '?';
        out_.params.emplace_back(o.text);
        return {};
      case Operand::Kind::Number:
        return number(o.text);
      case Operand::Kind::Null:
        out_.sql += "NULL";
        return {};
      case Operand::Kind::True:
      case Operand::Kind::False:
        out_.sql += '?';
        // SqlValue has no boolean alternative, so true binds as 1 and false as 0.
        out_.params.emplace_back(std::int64_t{o.kind == Operand::Kind::True ? 1 : 0});
        return {};
    }
    return Error{"unknown operand"};
  }

  // Integers bind as integers so they also equal the same digits stored as text.
  base::Result<void> number(std::string_view literal) {
    std::string_view digits = literal;
    // std::from_chars accepts a leading minus but not a plus.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    out_.sql += '?';
    if (digits.find('.') == std::string_view::npos) {
      std::int64_t whole = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        out_.params.emplace_back(whole);
        return {};
      }
    }
    // Reached by literals with a point and by integers beyond 64 bits: 9223372036854775808 fails
    // above and binds as a real.
    double real = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), real);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return Error{"number " + std::string(literal) + " is out of range"};
    }
    out_.params.emplace_back(real);
    return {};
  }

  std::span<const std::string> columns_;
  SqlFragment out_;
};

}  // namespace

// A value with its own unescaped "%" is taken as a finished pattern, so "50%" stays a prefix
// search. Otherwise "a_b" becomes "%a\_b%", and an empty value becomes "%%", which matches any
// text.
std::string likePattern(std::string_view value) {
  if (hasUnescapedPercent(value)) return std::string(value);
  std::string pattern = "%";
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // The length check sends a trailing backslash to the other branch, where it is doubled; left
    // single, it would escape the closing "%".
    if (c == '\\' && i + 1 < value.size() && isLikeSpecial(value[i + 1])) {
      // Already escaped by the caller: keep the pair.
      pattern += c;
      pattern += value[++i];
    } else {
      if (isLikeSpecial(c)) pattern += '\\';
      pattern += c;
    }
  }
  pattern += '%';
  return pattern;
}

base::Result<SqlFragment> filterToSql(const FilterNode& tree, std::span<const std::string> columns) {
  Builder builder(columns);
  if (auto r = builder.node(tree); !r) return r.error();
  return builder.take();
}

}  // namespace quellhaven::devstore
