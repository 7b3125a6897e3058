// Reading PocketBase's collection export into the store's collections.
#include "collections.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quellhaven::devstore {
namespace {
namespace json = boost::json;
using base::Error;

// The returned pointer points into `all`, so it is good only while the parsed document lives.
// Entries that are not objects or have no text "name" are skipped, the first of several equal
// names wins, and nullptr means none matched.
const json::object* collectionNamed(const json::array& all, std::string_view name) {
  for (const json::value& item : all) {
    const json::object* object = item.if_object();
    if (!object) continue;
    const json::value* found = object->if_contains("name");
    if (found && found->is_string() && found->get_string() == name) return object;
  }
  return nullptr;
}

// A missing member and one of another type both read as empty text, so callers cannot tell them
// apart: "type": 5 is refused just like no type at all.
std::string textOf(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Only a JSON true counts. The text "true", the number 1 and a missing member all read as false.
bool boolOf(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_bool() && value->get_bool();
}

// JSON may write a whole number as a double, so each number form is accepted. A double loses its
// fraction: 15.0 and 15.9 both read as 15. A missing member or one that is not a number reads as
// 0.
std::int64_t intOf(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (!value) return 0;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) return static_cast<std::int64_t>(value->get_uint64());
  if (value->is_double()) return static_cast<std::int64_t>(value->get_double());
  return 0;
}

// A rule member: absent or null means superusers only.
base::Result<Rule> ruleOf(const json::object& collection, std::string_view key) {
  const json::value* value = collection.if_contains(key);
  std::optional<std::string> text;
  // Empty text stays a present value here, so Rule::parse can tell "" from null.
  if (value && value->is_string()) text = std::string(value->get_string());
  else if (value && !value->is_null()) return Error{fmt::format("\"{}\" must be text or null", key)};
  auto rule = Rule::parse(text);
  if (!rule) return rule.error().wrapped(std::string(key));
  return rule;
}

// "CREATE [UNIQUE] INDEX name ON table (...)": the statement is run as given, once it is known
// to index this collection's own table.
base::Result<std::string> indexStatement(std::string statement, std::string_view table) {
  // Keywords are matched in an upper-case copy. It changes byte for byte and keeps its length, so
  // a position found in it is also right in `statement`, whose own spelling is kept.
  std::string upper = statement;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The result is the position of the space after INDEX: "CREATE INDEX" has 12 characters and
  // "CREATE UNIQUE INDEX" has 19. 0 stands for no match. Only single spaces between these keywords
  // are accepted.
  std::size_t at = upper.starts_with("CREATE INDEX ") ? 12 : upper.starts_with("CREATE UNIQUE INDEX ") ? 19 : 0;
  if (at == 0) return Error{"index \"" + statement + "\" is not a CREATE INDEX statement"};
  std::size_t on = upper.find(" ON ");
  if (on == std::string::npos) return Error{"index \"" + statement + "\" names no table"};
  // Skips the four characters of " ON ", so `rest` starts at the table name once leading blanks
  // are gone. It is a view into `statement`, which must not change while `rest` is in use.
  std::string_view rest = std::string_view(statement).substr(on + 4);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // The table may be written in backticks, in double quotes or bare. The comparison uses the
  // original text, so letter case must match.
  std::string quotes[] = {fmt::format("`{}`", table), fmt::format("\"{}\"", table), std::string(table)};
  bool ours = std::any_of(std::begin(quotes), std::end(quotes), [&](const std::string& form) {
    // The name must be followed by the end, a blank or "(", or a longer name would pass: for table
    // "data", "data(x)" is accepted and "data_old (x)" is not.
    return rest.starts_with(form) && (rest.size() == form.size() || rest[form.size()] == ' ' || rest[form.size()] == '(');
  });
  if (!ours) return Error{"index \"" + statement + "\" is not on " + std::string(table)};
  // Lets the statement run again on a database that already has the index. Inserting at the space
  // turns "CREATE INDEX i ON t (a)" into "CREATE INDEX IF NOT EXISTS i ON t (a)". This comes after
  // the table check because it may move the buffer that `rest` views.
  if (upper.find(" IF NOT EXISTS ") == std::string::npos) statement.insert(at, " IF NOT EXISTS");
  return base::Result<std::string>(boost::system::in_place_value, std::move(statement));
}

// Handles the fields left over once recordCollection has dealt with "id" and the autodate fields.
// A type other than text or number is an error, so no column is dropped silently.
base::Result<Field> recordField(const json::object& object) {
  Field field;
  field.name = textOf(object, "name");
  const std::string type = textOf(object, "type");
  if (!isPlainIdentifier(field.name)) return Error{"invalid field name \"" + field.name + "\""};
  field.required = boolOf(object, "required");
  if (type == "text") {
    field.kind = FieldKind::Text;
    std::int64_t max = intOf(object, "max");
    // A missing, zero or negative max is stored as 0, which also keeps -1 from becoming a huge
    // size in the cast.
    field.maxChars = max > 0 ? static_cast<std::size_t>(max) : 0;
    // A pattern is refused, not ignored, because otherwise values that break it would be accepted
    // without notice.
    if (!textOf(object, "pattern").empty()) return Error{"field \"" + field.name + "\": patterns are not supported"};
  } else if (type == "number") {
    field.kind = FieldKind::Number;
    field.onlyInt = boolOf(object, "onlyInt");
  } else {
    return Error{"field \"" + field.name + "\" has unsupported type \"" + type + "\""};
  }
  return field;
}

// Goes through fields, then indexes, then rules, and stops at the first error. Messages say "it"
// because parseCollections puts the collection's name around them.
base::Result<Schema> recordCollection(const json::object& collection) {
  Schema schema;
  schema.collectionId = textOf(collection, "id");
  const std::string name = textOf(collection, "name");
  if (textOf(collection, "type") != "base") return Error{"it must be of type \"base\""};
  const json::value* fields = collection.if_contains("fields");
  if (!fields || !fields->is_array()) return Error{"it needs a \"fields\" array"};
  bool hasId = false;
  for (const json::value& item : fields->get_array()) {
    const json::object* object = item.if_object();
    if (!object) return Error{"every field must be an object"};
    const std::string fieldName = textOf(*object, "name");
    const std::string type = textOf(*object, "type");
    // The id field is only checked, never added to schema.fields; `hasId` notes that it was seen.
    if (fieldName == "id") {
      // The store makes ids the way PocketBase's default id field does.
      if (type != "text" || !boolOf(*object, "primaryKey") || textOf(*object, "pattern") != "^[a-z0-9]+$" ||
          intOf(*object, "min") != 15 || intOf(*object, "max") != 15) {
        return Error{"field \"id\" must be the default id field (15 characters of a-z0-9)"};
      }
      hasId = true;
      continue;
    }
    // Autodate fields become two flags instead of entries in schema.fields. "created" must be set
    // on create only and "updated" on both create and update, so a "created" that also has
    // onUpdate fails.
    if (type == "autodate") {
      if (fieldName == "created" && boolOf(*object, "onCreate") && !boolOf(*object, "onUpdate")) {
        schema.created = true;
      } else if (fieldName == "updated" && boolOf(*object, "onCreate") && boolOf(*object, "onUpdate")) {
        schema.updated = true;
      } else {
        return Error{"autodate field \"" + fieldName + "\" is not supported"};
      }
      continue;
    }
    // "id" and autodate fields have already been handled, so a system name that gets this far has
    // an unsuitable type.
    if (std::find(std::begin(kSystemFields), std::end(kSystemFields), fieldName) != std::end(kSystemFields)) {
      return Error{"field name \"" + fieldName + "\" is reserved"};
    }
    auto field = recordField(*object);
    if (!field) return field.error();
    if (schema.find(field->name)) return Error{"field \"" + field->name + "\" is listed twice"};
    schema.fields.push_back(std::move(*field));
  }
  if (!hasId) return Error{"it has no \"id\" field"};
  // A missing or null "indexes" means there are none; any other value that is not an array is an
  // error.
  if (const json::value* indexes = collection.if_contains("indexes"); indexes && !indexes->is_null()) {
    if (!indexes->is_array()) return Error{"\"indexes\" must be an array"};
    for (const json::value& item : indexes->get_array()) {
      if (!item.is_string()) return Error{"every index must be a statement"};
      auto statement = indexStatement(std::string(item.get_string()), name);
      if (!statement) return statement.error();
      schema.indexes.push_back(std::move(*statement));
    }
  }
  // Pairs a JSON key with the rule member it fills, so one loop reads them all and a new rule
  // needs one more entry.
  struct Named {
    const char* key;
    Rule CollectionRules::*rule;
  };
  for (Named named : {Named{"listRule", &CollectionRules::list}, Named{"viewRule", &CollectionRules::view},
                      Named{"createRule", &CollectionRules::create}, Named{"updateRule", &CollectionRules::update},
                      Named{"deleteRule", &CollectionRules::remove}}) {
    auto rule = ruleOf(collection, named.key);
    if (!rule) return rule.error();
    schema.rules.*named.rule = std::move(*rule);
  }
  return schema;
}

base::Result<AuthCollection> authCollection(const json::object& collection) {
  AuthCollection auth;
  auth.id = textOf(collection, "id");
  auth.name = textOf(collection, "name");
  if (textOf(collection, "type") != "auth") return Error{"it must be of type \"auth\""};
  // PocketBase's defaults: password sign-in on, by email; tokens for 7 days.
  if (const json::value* password = collection.if_contains("passwordAuth"); password && password->is_object()) {
    const json::object& options = password->get_object();
    // boolOf alone would read a missing "enabled" as false, so its presence is tested first:
    // leaving it out keeps the default, on.
    if (options.contains("enabled") && !boolOf(options, "enabled")) return Error{"password sign-in is off"};
    if (const json::value* fields = options.if_contains("identityFields"); fields && fields->is_array()) {
      const json::array& list = fields->get_array();
      // An empty list fails too, since none_of is true for an empty range. Leaving
      // "identityFields" out passes.
      if (std::none_of(list.begin(), list.end(), [](const json::value& v) { return v == "email"; })) {
        return Error{"password sign-in must take the email"};
      }
    }
  }
  if (const json::value* token = collection.if_contains("authToken"); token && token->is_object()) {
    std::int64_t duration = intOf(token->get_object(), "duration");
    // A missing, zero or negative duration leaves the 604800 seconds that AuthCollection starts
    // with.
    if (duration > 0) auth.tokenDuration = std::chrono::seconds(duration);
  }
  return auth;
}

}  // namespace

// `recordObject` and `authObject` point into `doc`, which lives until the return; the result keeps
// no pointers to it.
base::Result<Collections> parseCollections(std::string_view text, std::string_view records, std::string_view auth) {
  boost::system::error_code ec;
  // With an error code passed in, malformed text is reported through `ec` instead of a thrown
  // exception.
  json::value doc = json::parse(text, ec);
  if (ec) return Error{"not valid JSON: " + ec.message()};
  if (!doc.is_array()) return Error{"not an array of collections"};
  Collections collections;
  const json::object* recordObject = collectionNamed(doc.get_array(), records);
  if (!recordObject) return Error{"no collection \"" + std::string(records) + "\""};
  auto schema = recordCollection(*recordObject);
  if (!schema) return schema.error().wrapped("collection \"" + std::string(records) + "\"");
  collections.records = std::move(*schema);
  const json::object* authObject = collectionNamed(doc.get_array(), auth);
  if (!authObject) return Error{"no collection \"" + std::string(auth) + "\""};
  auto account = authCollection(*authObject);
  if (!account) return account.error().wrapped("collection \"" + std::string(auth) + "\"");
  collections.auth = std::move(*account);
  return collections;
}

base::Result<Collections> loadCollections(const std::string& path, std::string_view records, std::string_view auth) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read collections file " + path};
  std::ostringstream text;
  // An empty file leaves `text` empty, and parseCollections then reports it as invalid JSON.
  text << in.rdbuf();
  auto collections = parseCollections(text.str(), records, auth);
  if (!collections) return collections.error().wrapped("collections file " + path);
  return collections;
}

}  // namespace quellhaven::devstore
