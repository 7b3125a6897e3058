// The sign-in account: credential check, token issue and token check.
#include "account.hpp"

#include "record_id.hpp"

#include <fmt/format.h>

namespace quellhaven::devstore {
namespace {

// The NUL after each field keeps the boundaries distinct: "ab" + "c" and "a" + "bc" give different
// keys. The leading "token" separates this use of the secret from the "account" one below. A
// change of collection, identity or password gives a new key, which ends all earlier tokens.
std::string deriveKey(std::string_view secret, const AccountOptions& options) {
  std::string material = "token";
  material.push_back('\0');
  material.append(options.collection).push_back('\0');
  material.append(options.identity).push_back('\0');
  material.append(options.password);
  return hmacSha256(secret, material);
}

// A record id that stays the same for the same secret and identity.
std::string accountIdFor(std::string_view secret, std::string_view identity) {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string digest = hmacSha256(secret, std::string("account") + '\0' + std::string(identity));
  std::string id;
  // The cast keeps bytes above 127 from becoming negative indexes. A byte of 200 gives 200 % 36 =
  // 20, the letter 'u'.
  for (std::size_t i = 0; i < kRecordIdLength; ++i) id.push_back(alphabet[static_cast<unsigned char>(digest[i]) % 36]);
  return id;
}

}  // namespace

std::string collectionIdFor(std::string_view name) {
  // FNV-1a: stable across runs and builds, unlike std::hash.
  std::uint64_t hash = 1469598103934665603ull;
  for (char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  // Zero-padded to ten digits: a remainder of 42 gives "pbc_0000000042".
  return fmt::format("pbc_{:010}", hash % 10000000000ull);
}

// Members are initialised in declaration order, and options_ comes first: the later ones read
// options_, as the parameter has been moved from.
Account::Account(AccountOptions options, std::string_view secret, Clock clock)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      id_(accountIdFor(secret, options_.identity)),
      collectionId_(options_.collectionId.empty() ? collectionIdFor(options_.collection) : options_.collectionId),
      stamp_(formatTimestamp(clock_())),
      signer_(deriveKey(secret, options_)) {}

std::optional<std::string> Account::signIn(std::string_view identity, std::string_view password) const {
  // Both comparisons always run, so the answer time does not tell which one failed.
  bool identityOk = constantTimeEqual(identity, options_.identity);
  bool passwordOk = constantTimeEqual(password, options_.password);
  // An account configured without a password refuses every sign-in, even one with an empty
  // password.
  if (!identityOk || !passwordOk || options_.password.empty()) return std::nullopt;
  return issueToken();
}

// Checks nothing itself, so call it only once the caller has proved who they are. The expiry is in
// Unix seconds: the default lifetime adds 604800.
std::string Account::issueToken() const {
  TokenClaims claims{id_, collectionId_, unixSeconds(clock_()) + options_.tokenTtl.count()};
  return signer_.issue(claims);
}

bool Account::authorizes(std::string_view authorization) const {
  constexpr std::string_view bearer = "Bearer ";
  // substr clamps its length, so values shorter than the prefix are fine. The match is
  // case-sensitive; anything else is taken as a bare token.
  if (authorization.substr(0, bearer.size()) == bearer) authorization.remove_prefix(bearer.size());
  if (authorization.empty()) return false;
  auto claims = signer_.verify(authorization, unixSeconds(clock_()));
  // A good signature is not enough: the claims must also name this account and this collection.
  return claims && claims->accountId == id_ && claims->collectionId == collectionId_;
}

// The superuser flag is the caller's decision; nothing here checks it.
Caller Account::asCaller(bool superuser) const {
  return Caller{superuser, id_, collectionId_, options_.collection, options_.identity};
}

// `created` and `updated` both show when this object was constructed, so they change with a
// restart.
void Account::writeRecord(base::JsonWriter& out) const {
  out.beginObject()
      .member("collectionId", collectionId_)
      .member("collectionName", options_.collection)
      .member("created", stamp_)
      .member("email", options_.identity)
      .member("emailVisibility", false)
      .member("id", id_)
      .member("updated", stamp_)
      .member("verified", true)
      .endObject();
}

}  // namespace quellhaven::devstore
