// The literal rule and the URL escaping of store filter expressions (the value of `filter`).
#include "store/filter_escape.hpp"

namespace quellhaven::store {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool staysAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::string filterLiteral(std::string_view value) {
  std::string literal;
  literal.reserve(value.size() + 2);
  literal.push_back('\'');
  for (char c : value) {
    // The scanner reads \' as a quote and \\ as a backslash; any other backslash would escape
    // the character after it (\n, \t, \r become control characters).
    if (c == '\'' || c == '\\') literal.push_back('\\');
    literal.push_back(c);
  }
  literal.push_back('\'');
  return literal;
}

std::string escapeFilter(std::string_view expression) {
  std::string out;
  out.reserve(expression.size() * 3);
  for (char ch : expression) {
    auto c = static_cast<unsigned char>(ch);
    if (staysAsIs(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace quellhaven::store
