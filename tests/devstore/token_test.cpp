// Sign-in tokens and the account that issues them.
#include "token.hpp"

#include "account.hpp"

#include <gtest/gtest.h>

namespace quellhaven::devstore {
namespace {

using namespace std::chrono_literals;

// Shared by the signer tests; the forged token below comes from a key of the same length with
// other bytes, so only the key's content can tell them apart.
const std::string kKey(32, 'k');

TEST(TokenTest, RoundTripAndExpiry) {
  TokenSigner signer(kKey);
  std::string token = signer.issue({"abc123def456ghi", "pbc_1", 1000});
  // Two dots mean three parts: header, payload and signature.
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  auto claims = signer.verify(token, 999);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->accountId, "abc123def456ghi");
  EXPECT_EQ(claims->collectionId, "pbc_1");
  EXPECT_EQ(claims->expiresUnix, 1000);
  // The expiry second itself is already too late: a token expiring at 1000 passes at 999 and is
  // refused at 1000.
  EXPECT_FALSE(signer.verify(token, 1000).has_value());
}

TEST(TokenTest, RefusesForgeries) {
  TokenSigner signer(kKey);
  std::string token = signer.issue({"abc123def456ghi", "pbc_1", 1000});
  std::string other = TokenSigner(std::string(32, 'x')).issue({"abc123def456ghi", "pbc_1", 1000});
  std::size_t dot = token.find('.');
  std::string flipped = token;
  // Changes the third character of the payload. Choosing between A and B guarantees a real change
  // whatever character was there.
  flipped[dot + 3] = flipped[dot + 3] == 'A' ? 'B' : 'A';
  // {"alg":"none"} header with the original payload and no signature.
  std::string unsigned_ = "eyJhbGciOiJub25lIn0" + token.substr(dot, token.rfind('.') - dot) + ".";
  // Verified at time 0, long before the expiry of 1000, so expiry cannot be what refuses them. The
  // last two cases add a fourth part and cut two characters off the signature.
  for (const std::string& bad : {other, flipped, unsigned_, std::string(), std::string("a.b.c"), token + ".x",
                                 token.substr(0, token.size() - 2)}) {
    EXPECT_FALSE(signer.verify(bad, 0).has_value()) << bad;
  }
}

TEST(TokenTest, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  // A longer string with an equal prefix must differ, which a comparison over only the shorter
  // length would miss.
  EXPECT_FALSE(constantTimeEqual("secret", "secret2"));
  EXPECT_TRUE(constantTimeEqual("", ""));
}

TEST(AccountTest, SignInAndAuthorization) {
  auto now = std::chrono::system_clock::now();
  // Holds `now` by reference, so moving `now` forward later in the test moves the account's time
  // without any sleeping.
  auto clock = [&now] { return now; };
  AccountOptions options{"_svc", "", "svc@example.com", "pw-1", std::chrono::seconds(3600)};
  Account account(options, std::string(64, 's'), clock);

  EXPECT_FALSE(account.signIn("svc@example.com", "pw-2"));
  EXPECT_FALSE(account.signIn("other@example.com", "pw-1"));
  EXPECT_FALSE(account.signIn("svc@example.com", ""));
  auto token = account.signIn("svc@example.com", "pw-1");
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(account.authorizes(*token));
  EXPECT_TRUE(account.authorizes("Bearer " + *token));
  // The scheme word without a token is refused, as is a valid token under another scheme.
  EXPECT_FALSE(account.authorizes("Bearer"));
  EXPECT_FALSE(account.authorizes(""));
  EXPECT_FALSE(account.authorizes("Basic " + *token));

  // Same secret and password: the token still counts (a restarted store). Other password: not.
  Account restarted(options, std::string(64, 's'), clock);
  // A separate object that never issued this token accepts it, so validity rests on the secret and
  // password and not on a list of issued tokens. Changing either one alone, as below, ends it.
  EXPECT_TRUE(restarted.authorizes(*token));
  AccountOptions changed = options;
  changed.password = "pw-2";
  EXPECT_FALSE(Account(changed, std::string(64, 's'), clock).authorizes(*token));
  EXPECT_FALSE(Account(options, std::string(64, 't'), clock).authorizes(*token));

  // The lifetime is 3600 s: accepted 3599 s after sign-in, refused one second later.
  now += 3599s;
  EXPECT_TRUE(account.authorizes(*token));
  now += 1s;
  EXPECT_FALSE(account.authorizes(*token));
}

}  // namespace
}  // namespace quellhaven::devstore
