// The field schema of the record collection: which fields a record has and whether each holds
// text or a number. Loaded once at start-up from a JSON file; read-only afterwards.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::devstore {

enum class FieldKind { Text, Number };

struct Field {
  std::string name;
  FieldKind kind = FieldKind::Text;
  // Whether the store keeps an index on the column (for fields that filters look up often).
  bool indexed = false;
};

struct Schema {
  std::vector<Field> fields;

  // Position of the field called `name` in `fields`, or nullopt.
  std::optional<std::size_t> find(std::string_view name) const;
};

// Names every record has besides its schema fields; no schema field may take one of them.
inline constexpr std::string_view kSystemFields[] = {"id", "created", "updated", "collectionId",
                                                     "collectionName", "expand"};

// Reads a schema document: {"fields":[{"name":"...","type":"text"|"number","index":bool}, ...]}.
// Other members are ignored. Fails when the document is not of this form, a name is not made
// of [A-Za-z0-9_] (starting with a letter or "_", at most 64 bytes), a name repeats or is a
// system field, or a type is unknown.
base::Result<Schema> parseSchema(std::string_view json);

// parseSchema on the contents of the file at `path`; fails also when it cannot be read.
base::Result<Schema> loadSchema(const std::string& path);

// True for names usable as collection or field identifiers: [A-Za-z_][A-Za-z0-9_]*, 1..64 bytes.
bool isPlainIdentifier(std::string_view name);

}  // namespace quellhaven::devstore
