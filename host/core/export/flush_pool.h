// Flushes written files to stable storage on a few background threads, so that writing the
// next file overlaps with flushing the previous ones. The writer hands over each file's open
// descriptor; a worker flushes it and closes it, and the first failure is kept for finish().
// The queue is bounded, so at most `maxQueued` descriptors wait at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/result.h"
#include "core/export/fs_util.h"

namespace pindral {

class FlushPool {
 public:
  FlushPool(unsigned threads, std::size_t maxQueued);
  // Abandons queued work (descriptors are closed without flushing) and joins the workers.
  ~FlushPool();
  FlushPool(const FlushPool&) = delete;
  FlushPool& operator=(const FlushPool&) = delete;

  // Queues `fd` to be flushed and closed; waits while the queue is full. Called by the writer.
  void submit(UniqueFd fd, std::string path, bool directory = false);

  // True once any flush or close has failed; the writer checks it to stop early.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Waits until every queued descriptor is flushed and closed; returns the first failure.
  Status finish();

 private:
  struct Job {
    UniqueFd fd;
    std::string path;
    bool directory;
  };
  void work();  // runs on each worker thread

  std::mutex mu_;
  std::condition_variable hasWork_;
  std::condition_variable hasRoom_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  std::size_t maxQueued_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  Status first_;
  std::atomic<bool> failed_{false};
  std::vector<std::thread> workers_;
};

}  // namespace pindral
