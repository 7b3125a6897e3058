// Parsing and checking API rules.
#include "rule.hpp"


namespace quellhaven::devstore {
namespace {

// Turns a rule text into a list of conditions and tests callers against it. The parser cuts the
// text at "&&", checks each term and stores its field, operator and value; the check then requires
// every stored condition to hold. Both look fields up through the same function, so a name
// accepted while parsing also resolves when a caller is checked. Missing text leaves the rule for
// superusers only, while blank text gives a rule without conditions.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

const std::string* callerField(const Caller& caller, std::string_view field) {
  if (field == "id") return &caller.id;
  if (field == "collectionId") return &caller.collectionId;
  if (field == "collectionName") return &caller.collectionName;
  if (field == "email") return &caller.email;
  return nullptr;
}

}  // namespace

base::Result<Rule> Rule::parse(const std::optional<std::string>& text) {
  Rule rule;
  if (!text) return rule;
  rule.superusersOnly_ = false;
  std::string_view rest = trimmed(*text);
  if (rest.empty()) return rule;
  constexpr std::string_view kAuth = "@request.auth.";
  // Serves only to ask whether a field name is known; its values are never read.
  const Caller probe;
  while (true) {
    std::size_t join = rest.find("&&");
    std::string_view term = trimmed(rest.substr(0, join));
    auto unsupported = [&] { return base::Error{"unsupported rule condition \"" + std::string(term) + "\""}; };
    if (!term.starts_with(kAuth)) return unsupported();
    std::string_view body = term.substr(kAuth.size());
    std::size_t op = body.find_first_of("!=");
    if (op == std::string_view::npos) return unsupported();
    Condition condition;
    condition.field = std::string(trimmed(body.substr(0, op)));
    std::string_view after;
    if (body.substr(op).starts_with("!=")) {
      condition.equal = false;
      after = body.substr(op + 2);
    } else {
      after = body.substr(op + 1);
    }
    after = trimmed(after);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (after.size() < 2 || after.front() != '\'' || after.back() != '\'') return unsupported();
    condition.value = std::string(after.substr(1, after.size() - 2));
    // A quote inside the value means the term held more than one literal: "id = 'a' || id = 'b'"
    // would leave "a' || id = 'b" here and is refused.
    if (condition.value.find('\'') != std::string::npos || !callerField(probe, condition.field)) return unsupported();
    rule.conditions_.push_back(std::move(condition));
    if (join == std::string_view::npos) break;
    // After a trailing "&&" the next term is empty, lacks the prefix and is refused.
    rest = rest.substr(join + 2);
  }
  return rule;
}

bool Rule::allows(const Caller& caller) const {
  if (caller.superuser) return true;
  if (superusersOnly_) return false;
  for (const Condition& condition : conditions_) {
    const std::string* actual = callerField(caller, condition.field);
    // For "id != ''" and a guest, the comparison is true while equal is false, so the two differ
    // and the guest is turned away.
    if ((*actual == condition.value) != condition.equal) return false;
  }
  return true;
}

}  // namespace quellhaven::devstore
