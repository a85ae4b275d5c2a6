#include "core/export/fs_util.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <random>

namespace pindral {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // On Linux the descriptor is released even when close() fails, so it is never retried.
  return ::close(std::exchange(fd_, -1));
}

Error fsError(std::string_view op, std::string_view path, int err) {
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not live in `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string message;
  message.reserve(op.size() + path.size() + 64);
  message.append(op).append(" ").append(path).append(": ").append(text);
  return Error(std::move(message));
}

Status writeAll(int fd, std::string_view bytes, std::string_view path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsError("write", path, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return okStatus();
}

Status flushFd(int fd, std::string_view path, bool directory) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (directory && errno == EINVAL) return okStatus();
    return fsError("sync", path, errno);
  }
  return okStatus();
}

std::uint32_t randomNameNumber() {
  thread_local std::mt19937 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937(seq);
  }());
  return static_cast<std::uint32_t>(gen());
}

}  // namespace pindral
