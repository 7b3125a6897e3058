// The database threads and their job queues.
#include "sqlite_worker.hpp"

namespace quellhaven::devstore {
namespace {
// Most jobs one transaction of the writer takes on.
constexpr std::size_t kMaxBatch = 256;
}  // namespace

// Notifies after the lock is released, so the woken thread does not run straight into a held
// mutex. One task needs only one thread.
void SqliteWorker::Queue::push(std::unique_ptr<Task> task) {
  {
    std::lock_guard lock(mu);
    tasks.push_back(std::move(task));
  }
  ready.notify_one();
}

// Takes tasks in arrival order: with 300 queued and a limit of 256, the first call returns 256 and
// the next 44. Stopping is tested before the queue, so remaining tasks are left there, and the
// empty result tells the thread to end.
std::vector<std::unique_ptr<SqliteWorker::Task>> SqliteWorker::Queue::pop(std::size_t max) {
  std::vector<std::unique_ptr<Task>> taken;
  std::unique_lock lock(mu);
  ready.wait(lock, [&] { return stopping || !tasks.empty(); });
  if (stopping) return taken;
  while (!tasks.empty() && taken.size() < max) {
    taken.push_back(std::move(tasks.front()));
    tasks.pop_front();
  }
  return taken;
}

void SqliteWorker::Queue::stop() {
  {
    std::lock_guard lock(mu);
    // Changed under the lock so that a thread between testing the condition and going to sleep
    // cannot miss the wake-up.
    stopping = true;
  }
  ready.notify_all();
}

base::Result<std::unique_ptr<SqliteWorker>> SqliteWorker::open(
    const std::string& path, WorkerOptions options, const std::function<base::Result<void>(Database&)>& setup) {
  std::unique_ptr<SqliteWorker> worker(new SqliteWorker());
  auto writer = Database::open(path, options.busyTimeout);
  if (!writer) return writer.error();
  if (auto r = setup(**writer); !r) return r.error();

  // All readers are opened before any thread starts, so a failure here returns with no thread to
  // stop.
  std::vector<std::unique_ptr<Database>> readers;
  if (path != ":memory:") {
    worker->reads_ = std::make_unique<Queue>();
    // At least one reader is needed, or jobs sent to the read queue would wait forever.
    for (int i = 0; i < std::max(1, options.readers); ++i) {
      auto reader = Database::open(path, options.busyTimeout);
      if (!reader) return reader.error();
      readers.push_back(std::move(*reader));
    }
  }
  worker->startThread(worker->writes_, std::move(*writer), true);
  for (auto& reader : readers) worker->startThread(*worker->reads_, std::move(reader), false);
  return worker;
}

void SqliteWorker::startThread(Queue& queue, std::unique_ptr<Database> db, bool batch) {
  threads_.emplace_back([&queue, db = std::move(db), batch]() {
    while (true) {
      auto tasks = queue.pop(batch ? kMaxBatch : 1);
      if (tasks.empty()) return;
      // One commit for many writes: in WAL mode the cost of a write is mostly its commit.
      bool grouped = tasks.size() > 1 && db->exec("BEGIN IMMEDIATE").has_value();
      // If BEGIN failed, the jobs still run, each outside a group. Inside one, a job that returns
      // an error does not undo the group: the rest is still committed.
      for (auto& task : tasks) task->run(*db);
      if (grouped) {
        if (auto committed = db->exec("COMMIT"); !committed) {
          (void)db->exec("ROLLBACK");
          // The lost commit took every job's writes with it, so even results that reported success
          // are replaced before they are handed out.
          for (auto& task : tasks) task->fail(committed.error());
        }
      }
      for (auto& task : tasks) task->finish();
    }
  });
}

// Both queues are told to stop before the first join. The threads refer to the queues, so they
// must have ended before those members are destroyed.
SqliteWorker::~SqliteWorker() {
  writes_.stop();
  if (reads_) reads_->stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace quellhaven::devstore
