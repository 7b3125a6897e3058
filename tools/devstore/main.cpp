// The devstore executable: reads its flags, starts a development store and serves until
// SIGINT or SIGTERM.
#include "devstore.hpp"
#include "options.hpp"

#include <csignal>
#include <cstdio>
#include <pthread.h>

int main(int argc, char** argv) {
  using namespace quellhaven;
  base::Logger log;

  std::vector<std::string> args(argv + 1, argv + argc);
  auto line = devstore::parseCommandLine(args, config::processEnv());
  if (!line) {
    std::fputs(devstore::usageText().c_str(), stderr);
    log.fatal("devstore: " + line.error().message);
  }
  if (line->help) {
    std::fputs(devstore::usageText().c_str(), stdout);
    return 0;
  }

  // Block the stop signals before any thread starts, so every thread inherits the mask and
  // only the sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  devstore::DevStore store(line->options, log);
  auto bound = store.start();
  if (!bound) log.fatal(bound.error().message);
  const auto& o = store.options();
  log.print("devstore listening on {} (auth collection {}, collection {}, database {})", store.baseUrl(),
            o.authCollection, o.collection, o.database);

  int received = 0;
  sigwait(&stopSignals, &received);
  log.print("devstore stopping on signal {}", received);
  store.stop();
  return 0;
}
