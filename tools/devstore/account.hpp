// The one account of the auth collection: checks its identity and password, issues sign-in
// tokens and recognises them. Immutable after construction; safe from any thread.
#pragma once

#include "base/json_writer.hpp"
#include "rule.hpp"
#include "token.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quellhaven::devstore {

// The superusers' collection, as PocketBase names it; its tokens live a day.
inline constexpr std::string_view kSuperusersCollection = "_superusers";
inline constexpr std::chrono::seconds kSuperuserTokenTtl{86400};

struct AccountOptions {
  std::string collection;    // the auth collection's name
  std::string collectionId;  // its id; empty: derived from the name
  std::string identity;      // the account's email
  std::string password;
  std::chrono::seconds tokenTtl{std::chrono::hours(24 * 7)};
};

class Account {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `secret`: the store's persistent random secret (at least 16 bytes). Tokens are signed with
  // a key derived from it and the credentials, so they outlive a restart of the store with the
  // same database and password, and die when the password changes.
  Account(AccountOptions options, std::string_view secret, Clock clock = std::chrono::system_clock::now);

  // A fresh token when `identity` and `password` are the account's (the password compared in
  // constant time); nullopt otherwise.
  std::optional<std::string> signIn(std::string_view identity, std::string_view password) const;

  // A fresh token for the holder of a valid token.
  std::string issueToken() const;

  // Whether an Authorization header value ("Bearer <token>" or the bare token) holds a valid,
  // unexpired token of this account.
  bool authorizes(std::string_view authorization) const;

  // The account as the caller of a request it authorizes (rules compare against this).
  Caller asCaller(bool superuser) const;

  // The account as the auth record of sign-in answers.
  void writeRecord(base::JsonWriter& out) const;

  const std::string& collection() const { return options_.collection; }
  const std::string& collectionId() const { return collectionId_; }
  const std::string& id() const { return id_; }

 private:
  AccountOptions options_;
  Clock clock_;
  std::string id_;
  std::string collectionId_;
  std::string stamp_;
  TokenSigner signer_;
};

// A collection's id as answers show it: "pbc_" and ten digits derived from its name.
std::string collectionIdFor(std::string_view name);

}  // namespace quellhaven::devstore
