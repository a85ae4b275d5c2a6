/*
 * Runs a fixed set of worker threads over one bounded queue of flush jobs, all guarded by mu_.
 * submit() blocks on hasRoom_ while the queue is full, and workers wait on hasWork_. finish()
 * waits on idle_ until the queue is empty and no worker holds a job. failed_ mirrors first_ so the
 * writer can poll it without taking the lock.
 */
#include "core/export/flush_pool.h"

#include <errno.h>

namespace pindral {

FlushPool::FlushPool(unsigned threads, std::size_t maxQueued)
    : maxQueued_(maxQueued == 0 ? 1 : maxQueued) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

FlushPool::~FlushPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    queue_.clear();  // closes the descriptors nobody will flush now
  }
  hasWork_.notify_all();
  hasRoom_.notify_all();
  for (auto& t : workers_) t.join();
}

void FlushPool::submit(UniqueFd fd, std::string path, bool directory) {
  std::unique_lock<std::mutex> lock(mu_);
  hasRoom_.wait(lock, [this] { return queue_.size() < maxQueued_ || stopping_; });
  if (stopping_) return;
  queue_.push_back(Job{std::move(fd), std::move(path), directory});
  lock.unlock();
  hasWork_.notify_one();
}

Status FlushPool::finish() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
  return first_;
}

void FlushPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    hasWork_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    hasRoom_.notify_one();

    // After one failure the export is lost anyway: close the rest without flushing them.
    Status status;
    if (!failed()) {
      status = flushFd(job.fd.get(), job.path, job.directory);
      if (job.fd.close() != 0 && status) status = fsError("close", job.path, errno);
    }
    job.fd.reset();

    lock.lock();
    // first_ still holding success means this is the first failure; later failures are dropped.
    if (!status && first_) {
      first_ = std::move(status);
      failed_.store(true, std::memory_order_release);
    }
    --busy_;
    if (queue_.empty() && busy_ == 0) idle_.notify_all();
  }
}

}  // namespace pindral
