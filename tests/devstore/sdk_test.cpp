// PocketBase's own JS SDK against an in-process development store (tools/devstore/sdk_check).
// Runs when node and the SDK are installed (npm ci --prefix tools/devstore/sdk_check);
// skipped otherwise.
#include "devstore.hpp"

#include "support/coro.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace quellhaven::devstore {
namespace {

using namespace std::chrono_literals;

TEST(DevStoreSdkTest, PocketBaseJsSdkWorksAgainstTheStore) {
  const std::filesystem::path dir = std::filesystem::path(QH_SOURCE_DIR) / "tools/devstore/sdk_check";
  std::string node;
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (std::filesystem::exists(candidate)) node = candidate;
  }
  if (node.empty() || !std::filesystem::exists(dir / "node_modules/pocketbase/package.json")) {
    // scripts/test.sh installs both; only a hand-run build may lack them.
    if (std::getenv("QH_REQUIRE_NODE_TESTS") != nullptr) FAIL() << "node or the pocketbase package is missing";
    GTEST_SKIP() << "node or the pocketbase package is missing (npm ci --prefix tools/devstore/sdk_check)";
  }

  quellhaven::testing::CapturingLog log;
  DevStoreOptions options;
  options.listen = "127.0.0.1:0";
  options.identity = "svc@example.com";
  options.password = "sdk-pw";
  options.batch = true;
  DevStore store(options, log.logger());
  auto bound = store.start();
  ASSERT_TRUE(bound.has_value()) << bound.error().message;

  quellhaven::testing::ChildProcess check(node, {(dir / "check.mjs").string(), store.baseUrl(), "svc@example.com", "sdk-pw"},
                                          {{"PATH", "/usr/local/bin:/usr/bin:/bin"}});
  EXPECT_EQ(check.waitExit(60s), 0) << check.output();
  EXPECT_NE(check.output().find("sdk check passed"), std::string::npos) << check.output();
}

}  // namespace
}  // namespace quellhaven::devstore
