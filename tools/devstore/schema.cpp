// Reading and checking the record collection's field schema.
#include "schema.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quellhaven::devstore {
namespace json = boost::json;
using base::Error;

std::optional<std::size_t> Schema::find(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return std::nullopt;
}

bool isPlainIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

base::Result<Schema> parseSchema(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) return Error{"schema is not valid JSON: " + ec.message()};
  const json::object* root = doc.if_object();
  const json::value* list = root ? root->if_contains("fields") : nullptr;
  if (!list || !list->is_array()) return Error{"schema needs a \"fields\" array"};

  Schema schema;
  for (const json::value& item : list->get_array()) {
    const json::object* obj = item.if_object();
    const json::value* name = obj ? obj->if_contains("name") : nullptr;
    const json::value* type = obj ? obj->if_contains("type") : nullptr;
    if (!name || !name->is_string() || !type || !type->is_string()) {
      return Error{"each schema field needs a \"name\" and a \"type\""};
    }
    Field field;
    field.name = std::string(name->get_string());
    if (!isPlainIdentifier(field.name)) return Error{"invalid field name \"" + field.name + "\""};
    if (std::find(std::begin(kSystemFields), std::end(kSystemFields), field.name) != std::end(kSystemFields)) {
      return Error{"field name \"" + field.name + "\" is reserved"};
    }
    if (schema.find(field.name)) return Error{"field \"" + field.name + "\" is listed twice"};
    if (type->get_string() == "text") {
      field.kind = FieldKind::Text;
    } else if (type->get_string() == "number") {
      field.kind = FieldKind::Number;
    } else {
      return Error{"field \"" + field.name + "\" has unknown type \"" + std::string(type->get_string()) + "\""};
    }
    if (const json::value* index = obj->if_contains("index")) {
      if (!index->is_bool()) return Error{"\"index\" of field \"" + field.name + "\" must be true or false"};
      field.indexed = index->get_bool();
    }
    schema.fields.push_back(std::move(field));
  }
  return schema;
}

base::Result<Schema> loadSchema(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read schema file " + path};
  std::ostringstream text;
  text << in.rdbuf();
  auto schema = parseSchema(text.str());
  if (!schema) return schema.error().wrapped("schema file " + path);
  return schema;
}

}  // namespace quellhaven::devstore
