// Small POSIX helpers shared by the file-saving and workspace-export code: an owning file
// descriptor, errors in the platform's wording, and loops that finish partial writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"

namespace pindral {

// Owns one file descriptor and closes it when destroyed. close() reports the close's own
// error, which matters for files whose last write-back failure only shows up there.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  // Closes the descriptor and returns 0, or -1 with errno set when close failed.
  int close();

 private:
  int fd_ = -1;
};

// "<op> <path>: <strerror(err)>", the way file-system failures are reported to the page.
Error fsError(std::string_view op, std::string_view path, int err);

// Writes every byte, retrying after interruptions and short writes.
Status writeAll(int fd, std::string_view bytes, std::string_view path);

// Flushes `fd` to stable storage. File systems that cannot flush a directory answer EINVAL;
// that is no failure of ours, so `directory` tolerates it.
Status flushFd(int fd, std::string_view path, bool directory = false);

// A uniformly random number for temporary and export folder names.
std::uint32_t randomNameNumber();

}  // namespace pindral
