/*
 * Runs a program through posix_spawn with its three standard streams on pipes, feeds the input and
 * drains both outputs from one poll loop, then reaps it with waitpid. Fd owns each pipe end, so
 * every early return closes what was opened. SigpipeBlock lives from just before the spawn until
 * the return, so writing to a program that has already quit gives EPIPE, not the signal. The
 * parent closes its copies of the child's ends right after the spawn, or the outputs would never
 * reach end of file.
 */
#include "core/agents/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>

extern char** environ;

namespace pindral {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Status makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  // O_CLOEXEC keeps these ends out of the child; only the ends duplicated onto 0, 1 and 2 reach
  // it, as dup2 clears the flag on the copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + strerror(errno));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return okStatus();
}

// A writer that finds the program already gone gets EPIPE plus a SIGPIPE, which would end this
// process. The signal is blocked on this thread for the exchange and any pending one is consumed
// before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    struct timespec zero = {0, 0};
    // A zero timeout returns at once; the loop consumes any pending SIGPIPE so none is delivered
    // when the old mask returns.
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

}  // namespace

Result<ProgramOutcome> runProgram(const std::string& path, const std::vector<std::string>& args,
                                  const std::string& input) {
  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  for (auto [r, w] :
       {std::pair<Fd*, Fd*>{&inRead, &inWrite}, {&outRead, &outWrite}, {&errRead, &errWrite}}) {
    Status s = makePipe(*r, *w);
    if (!s.ok()) return s.error();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  // The child starts with every signal unblocked and at its default action, whatever this thread
  // has blocked or the process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SigpipeBlock sigpipe;
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("cannot start " + path + ": " + strerror(rc));
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  // Non-blocking, so a large input cannot stall the loop while the program waits for its output to
  // be read; a short write resumes at the next POLLOUT.
  fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);

  ProgramOutcome outcome;
  std::size_t written = 0;
  if (input.empty()) inWrite.reset();
  // Ends when both outputs reach end of file; input still unwritten by then is dropped when
  // inWrite closes below.
  while (outRead.get() >= 0 || errRead.get() >= 0) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    for (Fd* f : {&outRead, &errRead, &inWrite}) {
      if (f->get() < 0) continue;
      fds[n].fd = f->get();
      fds[n].events = f == &inWrite ? POLLOUT : POLLIN;
      ++n;
    }
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inWrite.get()) {
        ssize_t w = ::write(inWrite.get(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A real error such as EPIPE, or the last byte written, closes standard input so the
        // program sees end of file.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          inWrite.reset();
        }
        continue;
      }
      char buf[8192];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      Fd& src = fds[i].fd == outRead.get() ? outRead : errRead;
      // End of file, which is also what POLLHUP leads to, or a read error drops that output from
      // the next poll.
      if (r <= 0) {
        src.reset();
      } else {
        (&src == &outRead ? outcome.out : outcome.err).append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  inWrite.reset();

  int status = 0;
  // Retries after EINTR; any other failure is returned in place of the outcome.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error(std::string("waitpid: ") + strerror(errno));
  }
  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace pindral
