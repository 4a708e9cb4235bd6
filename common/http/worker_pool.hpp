#pragma once
// The frame's handler threads (internal to common/http).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarvo::http::detail {

// Threads for handlers: one is started whenever every thread is busy, and an idle one
// ends after a while, so a long handler (a command, a migration) never holds another
// request up and an idle server keeps no threads. Threads are started one at a time, and
// the one starting takes the next job: a burst of quick jobs is served by the few threads
// that free up meanwhile instead of a thread each.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  // False when no thread could be started for the job.
  bool run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(job));
    if (idle_ > 0) cv_.notify_one();
    if (idle_ + starting_ >= queue_.size() || starting_ > 0) return true;
    if (!startThread() && threads_ == 0) {
      queue_.pop_back();
      return false;
    }
    return true;
  }

  void setIdleTime(std::chrono::milliseconds t) {
    std::lock_guard lock(mu_);
    idleTime_ = t;
  }

  // Wakes idle threads so they end; waits a bounded time for busy ones.
  void drain(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    closing_ = true;
    cv_.notify_all();
    done_.wait_for(lock, bound, [&] { return threads_ == 0; });
  }
 private:
  // Under the lock.
  bool startThread() {
    try {
      // Each thread holds the pool, so a server that goes while a handler runs is safe.
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++threads_;
    ++starting_;
    return true;
  }

  void work() {
    std::unique_lock lock(mu_);
    --starting_;
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, idleTime_, [&] { return !queue_.empty() || closing_; });
      --idle_;
      if (!got || queue_.empty()) break;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // Jobs still wait with nobody free: the next thread starts.
      if (queue_.size() > idle_ && starting_ == 0) startThread();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Jobs handle their own failures; one that still throws must not end the process.
      }
      job = nullptr;
      lock.lock();
    }
    if (--threads_ == 0) done_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  size_t starting_ = 0;
  std::chrono::milliseconds idleTime_{std::chrono::minutes(1)};
  bool closing_ = false;
};


}  // namespace tarvo::http::detail
