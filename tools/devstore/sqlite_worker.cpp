// The database threads and their job queues.
#include "sqlite_worker.hpp"

namespace quellhaven::devstore {

void SqliteWorker::Queue::push(std::unique_ptr<Task> task) {
  {
    std::lock_guard lock(mu);
    tasks.push_back(std::move(task));
  }
  ready.notify_one();
}

std::unique_ptr<SqliteWorker::Task> SqliteWorker::Queue::pop() {
  std::unique_lock lock(mu);
  ready.wait(lock, [&] { return stopping || !tasks.empty(); });
  if (stopping) return nullptr;
  auto task = std::move(tasks.front());
  tasks.pop_front();
  return task;
}

void SqliteWorker::Queue::stop() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  ready.notify_all();
}

http::Result<std::unique_ptr<SqliteWorker>> SqliteWorker::open(
    const std::string& path, WorkerOptions options, const std::function<http::Result<void>(Database&)>& setup) {
  std::unique_ptr<SqliteWorker> worker(new SqliteWorker());
  auto writer = Database::open(path, options.busyTimeout);
  if (!writer) return writer.error();
  if (auto r = setup(**writer); !r) return r.error();

  std::vector<std::unique_ptr<Database>> readers;
  if (path != ":memory:") {
    worker->reads_ = std::make_unique<Queue>();
    for (int i = 0; i < std::max(1, options.readers); ++i) {
      auto reader = Database::open(path, options.busyTimeout);
      if (!reader) return reader.error();
      readers.push_back(std::move(*reader));
    }
  }
  worker->startThread(worker->writes_, std::move(*writer));
  for (auto& reader : readers) worker->startThread(*worker->reads_, std::move(reader));
  return worker;
}

void SqliteWorker::startThread(Queue& queue, std::unique_ptr<Database> db) {
  threads_.emplace_back([&queue, db = std::move(db)]() {
    while (auto task = queue.pop()) task->run(*db);
  });
}

SqliteWorker::~SqliteWorker() {
  writes_.stop();
  if (reads_) reads_->stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace quellhaven::devstore
