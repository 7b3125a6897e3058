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

base::Result<std::string> filterLiteral(std::string_view value) {
  // The store's filter language has no escape for these inside a quoted text.
  if (value.find_first_of("'\\") != std::string_view::npos) {
    return base::Error{"filter value holds a quote or backslash", {}};
  }
  std::string literal;
  literal.reserve(value.size() + 2);
  literal.append(1, '\'').append(value).append(1, '\'');
  return base::Result<std::string>(boost::system::in_place_value, std::move(literal));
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
