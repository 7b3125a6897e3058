// A collection's API rule: who may list, view, create, update or delete its records. The store
// understands the rules its own collections use: none (superusers only), empty (anyone), or
// conditions on the signed-in caller joined by "&&", such as
// "@request.auth.collectionName = 'accounts' && @request.auth.id != ''".
#pragma once

#include "base/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellhaven::devstore {

// Who sends a request: a guest (no valid token), an account of an auth collection, or a
// superuser.
struct Caller {
  bool superuser = false;
  std::string id;              // empty for a guest
  std::string collectionId;
  std::string collectionName;
  std::string email;
};

class Rule {
 public:
  // Superusers only (a null rule).
  Rule() = default;

  // nullopt: superusers only. Fails on a condition the store cannot check, naming it.
  static base::Result<Rule> parse(const std::optional<std::string>& text);

  bool superusersOnly() const { return superusersOnly_; }
  // An empty rule: anyone passes.
  bool open() const { return !superusersOnly_ && conditions_.empty(); }

  // Whether `caller` passes. Superusers pass every rule.
  bool allows(const Caller& caller) const;

 private:
  struct Condition {
    std::string field;  // id, collectionId, collectionName or email of @request.auth
    bool equal = true;  // "=" or "!="
    std::string value;
  };
  bool superusersOnly_ = true;
  std::vector<Condition> conditions_;
};

}  // namespace quellhaven::devstore
