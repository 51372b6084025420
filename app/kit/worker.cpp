#include "kit/worker.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace brelo::kit {

namespace {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) _threads.emplace_back([this] { run(); });
  }
  ~WorkerPool() { stop(); }

  // Jobs not started are dropped, the running ones are waited for, later ones are dropped.
  void stop() {
    {
      std::lock_guard lock(_mutex);
      _stopping = true;
      _jobs.clear();
    }
    _wake.notify_all();
    for (auto& t : _threads)
      if (t.joinable()) t.join();
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(_mutex);
      if (_stopping) return;
      _jobs.push_back(std::move(job));
    }
    _wake.notify_one();
  }

  unsigned size() const { return static_cast<unsigned>(_threads.size()); }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(_mutex);
        _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
        if (_stopping) return;
        job = std::move(_jobs.front());
        _jobs.pop_front();
      }
      job();
    }
  }

  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _jobs;
  bool _stopping = false;
  std::vector<std::thread> _threads;
};

WorkerPool& pool() {
  // Heavy work is rare and short: a few threads, never more than half the machine.
  static WorkerPool instance(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
  return instance;
}

}  // namespace

namespace detail {
void submitToWorkers(std::function<void()> job) { pool().submit(std::move(job)); }
}  // namespace detail

unsigned workerThreadCount() { return pool().size(); }

void stopWorkers() { pool().stop(); }

}  // namespace brelo::kit
