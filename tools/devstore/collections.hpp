// The collections file: PocketBase's own import format (the JSON array that its admin UI
// exports under Settings → Export collections and takes under Import collections). The store
// builds its record collection and its auth collection from it, so the file operators import
// is the schema every test runs against.
#pragma once

#include "base/error.hpp"
#include "schema.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quellhaven::devstore {

struct AuthCollection {
  std::string id;
  std::string name;
  // Password sign-in takes the account's email (the one identity field the store knows).
  std::chrono::seconds tokenDuration{604800};
};

struct Collections {
  Schema records;
  AuthCollection auth;
};

// Reads the collection named `records` (type "base") and the one named `auth` (type "auth",
// password sign-in by "email") from the file's text. Record fields: "text" (max, required),
// "number" (onlyInt, required), "autodate" for "created"/"updated"; the "id" field must be
// PocketBase's default. Fails naming what the store cannot serve: a missing collection, an
// unknown field type, an index on another table, a rule condition it cannot check.
base::Result<Collections> parseCollections(std::string_view json, std::string_view records, std::string_view auth);

// parseCollections on the contents of the file at `path`; fails also when it cannot be read.
base::Result<Collections> loadCollections(const std::string& path, std::string_view records, std::string_view auth);

}  // namespace quellhaven::devstore
