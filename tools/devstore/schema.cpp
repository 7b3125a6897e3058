// The record collection's field lookup and the identifier check.
#include "schema.hpp"

#include <algorithm>

namespace quellhaven::devstore {

// Scans the fields in order with an exact, case-sensitive comparison, so the first of two equal
// names wins.
std::optional<std::size_t> Schema::find(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return std::nullopt;
}

bool isPlainIdentifier(std::string_view name) {
  // The empty name must be refused first, because front() below needs at least one character.
  if (name.empty() || name.size() > 64) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

}  // namespace quellhaven::devstore
