// The record collection as the store serves it: its fields (text or number, with their rules),
// whether it keeps "created" and "updated", its indexes and its API rules. Built once at
// start-up from the collections file (collections.hpp); read-only afterwards.
#pragma once

#include "rule.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::devstore {

enum class FieldKind { Text, Number };

// A text field without a maximum takes at most this many characters.
inline constexpr std::size_t kDefaultTextMax = 5000;

struct Field {
  std::string name;
  FieldKind kind = FieldKind::Text;
  // Text: not empty. Number: not zero.
  bool required = false;
  // Text: most characters (code points); 0 means kDefaultTextMax.
  std::size_t maxChars = 0;
  // Number: whole numbers only.
  bool onlyInt = false;
};

// Who may use each record route.
struct CollectionRules {
  Rule list, view, create, update, remove;
};

struct Schema {
  std::string collectionId;
  std::vector<Field> fields;
  // Autodate fields: a record has "created" (set once) and "updated" (set on every write)
  // only when the collection declares them.
  bool created = false;
  bool updated = false;
  // CREATE [UNIQUE] INDEX statements on the collection's table, as the collection lists them.
  std::vector<std::string> indexes;
  CollectionRules rules;

  // Position of the field called `name` in `fields`, or nullopt.
  std::optional<std::size_t> find(std::string_view name) const;
};

// Names every record answer may carry besides its schema fields; no schema field may take one.
inline constexpr std::string_view kSystemFields[] = {"id", "created", "updated", "collectionId",
                                                     "collectionName", "expand"};

// True for names usable as collection or field identifiers: [A-Za-z_][A-Za-z0-9_]*, 1..64 bytes.
bool isPlainIdentifier(std::string_view name);

}  // namespace quellhaven::devstore
