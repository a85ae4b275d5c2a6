/*
 * Provides the host's meeting bindings and the folder and transcript files behind them.
 * StartMeeting finds the recordings root and makes a folder named after the local start time. It
 * stores the folder and start time in App state under `mu` before asking the recorder to start.
 * Recorder events come back through the listener that watchMeetings installs: final "text" lines
 * are appended to that folder's transcript.txt, an empty "finished" value is replaced by the
 * folder, and each event goes to the shell when there is one before the stopCaptureThen waiters
 * run. DiscardMeeting and RevealRecording act only on paths that, once cleaned, lie strictly
 * inside the root.
 */
#include "core/meeting/recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "core/detection/poll.h"
#include "core/meeting/meeting.h"
#include "core/shell/shell.h"

namespace pindral::meeting {
namespace {

// Guards the reveal slot, which is set by the platform and read on any binding thread.
std::mutex g_revealMu;
RevealFolderFn& revealSlot() {
  static RevealFolderFn fn;
  return fn;
}

// Null means the system clock; tests store a manual clock here.
std::atomic<Clock*> g_clock{nullptr};

// The lexically cleaned form of an absolute or relative path, without a trailing "/".
std::string cleanPath(const std::string& path) {
  // lexically_normal resolves "." and ".." without touching the disk, so "root/../x" is already
  // outside the root when insideRoot checks it. The loop drops the trailing separator that
  // normalising may leave, but keeps a lone "/".
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Strict containment: the root itself fails, and so does "…/RecordingsX", because the prefix
// includes the slash.
bool insideRoot(const std::string& cleaned, const std::string& root) {
  std::string prefix = root + "/";
  return cleaned.size() > prefix.size() && cleaned.compare(0, prefix.size(), prefix) == 0;
}

// Makes `path` and any missing parents with mode 0700; an existing folder is fine.
Status makeFolders(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Each '/' ends one ancestor; for "/a/b" the loop makes "/a" and then "/a/b" (npos takes the
    // whole path).
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    // EEXIST is tolerated at every level, but it also covers an existing file; the stat below
    // catches that case.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error("mkdir " + partial + ": " + std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("mkdir " + path + ": not a directory");
  }
  return okStatus();
}

}  // namespace

Result<std::string> recordingsRoot() {
  std::string config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    config = xdg;
    // A relative $XDG_CONFIG_HOME is refused rather than resolved against the working directory.
    if (config.front() != '/') return Error("path in $XDG_CONFIG_HOME is relative");
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
    config = std::string(home) + "/.config";
  }
  return cleanPath(config + "/Pindral/Recordings");
}

std::string folderName(WallTime start) {
  std::time_t t = std::chrono::system_clock::to_time_t(start);
  std::tm local{};
  // localtime_r does not share a static result, so concurrent calls cannot clobber each other.
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M-%S", &local);
  return buf;
}

std::string transcriptLine(Duration elapsed, const std::string& speaker, const std::string& text) {
  // Example: 3661.5 s gives floor(3662.0) = 3662, which prints as "[01:01:02]"; 100 hours prints
  // "100", which is why the stamp buffer has spare room.
  double secondsElapsed = std::chrono::duration<double>(elapsed).count();
  // A wall clock set backwards must not stamp a negative time.
  long long total =
      secondsElapsed > 0 ? static_cast<long long>(std::floor(secondsElapsed + 0.5)) : 0;
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%02lld:%02lld:%02lld] ", total / 3600, total / 60 % 60,
                total % 60);
  return stamp + speaker + ": " + text + "\n";
}

// The swap happens under the mutex, so the previous function is returned exactly once.
RevealFolderFn setRevealFolder(RevealFolderFn fn) {
  std::lock_guard<std::mutex> lock(g_revealMu);
  RevealFolderFn old = std::move(revealSlot());
  revealSlot() = std::move(fn);
  return old;
}

Status revealFolder(const std::string& folder) {
  // The function is copied out and called after the lock is released, so a reveal that blocks on
  // the file manager does not block setRevealFolder.
  RevealFolderFn fn;
  {
    std::lock_guard<std::mutex> lock(g_revealMu);
    fn = revealSlot();
  }
  if (!fn) return Error("no file manager is available to show " + folder);
  return fn(folder);
}

Clock& meetingClock() {
  Clock* c = g_clock.load();
  return c != nullptr ? *c : systemClock();
}

void setMeetingClock(Clock* clock) { g_clock.store(clock); }

}  // namespace pindral::meeting

namespace pindral {

using meeting::meetingClock;
using meeting::recordingsRoot;

Result<std::string> App::StartMeeting(const std::string& locale) {
  Result<std::string> root = recordingsRoot();
  if (!root.ok()) return root.error();
  WallTime start = meetingClock().wallNow();
  std::string dir = *root + "/" + meeting::folderName(start);
  // The folder must exist before the recorder starts; a failed lookup or mkdir returns the error
  // and the recorder is never started.
  if (Status made = meeting::makeFolders(dir); !made.ok()) return made.error();
  {
    std::lock_guard<std::mutex> lock(mu);
    meetingDir = dir;
    meetingStart = start;
  }
  meeting::Start(locale);
  return dir;
}

void App::StopMeeting() { meeting::Stop(); }

void App::PauseMeeting(bool paused) { meeting::Pause(paused); }

Status App::DiscardMeeting() {
  Result<std::string> root = recordingsRoot();
  if (!root.ok()) return root.error();
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The folder is taken out and cleared under the lock, so a second discard finds nothing and
    // returns ok.
    dir = std::move(meetingDir);
    meetingDir.clear();
  }
  if (dir.empty()) return okStatus();
  std::string cleaned = meeting::cleanPath(dir);
  // A stored folder outside the root is left on disk and reported as success.
  if (!meeting::insideRoot(cleaned, *root)) return okStatus();
  std::error_code ec;
  std::filesystem::remove_all(cleaned, ec);
  if (ec) return Error("cannot delete " + cleaned + ": " + ec.message());
  return okStatus();
}

Status App::RevealRecording(const std::string& path) {
  Result<std::string> root = recordingsRoot();
  if (!root.ok()) return root.error();
  std::string cleaned = meeting::cleanPath(path);
  if (!meeting::insideRoot(cleaned, *root)) return Error("not a Pindral recording");
  return meeting::revealFolder(cleaned);
}

void App::keepTranscript(const std::string& line) {
  // The expected line is "speaker\t1\ttext", as emitLine produces it; partial lines (flag "0") and
  // malformed lines are skipped.
  std::size_t first = line.find('\t');
  if (first == std::string::npos) return;
  std::size_t second = line.find('\t', first + 1);
  if (second == std::string::npos) return;
  if (line.compare(first + 1, second - first - 1, "1") != 0) return;

  std::string dir;
  WallTime start;
  {
    std::lock_guard<std::mutex> lock(mu);
    dir = meetingDir;
    start = meetingStart;
  }
  if (dir.empty()) return;

  // Elapsed time is wall time since meetingStart, so pauses count toward the stamp.
  std::string text = meeting::transcriptLine(meetingClock().wallNow() - start,
                                             line.substr(0, first), line.substr(second + 1));
  std::string file = dir + "/transcript.txt";
  // O_APPEND with one write per line means lines from the two sources land whole, in the order
  // keepTranscript runs.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;  // the page still has the line
  // One write per line, so a line is never interleaved with another.
  [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

namespace meeting {
namespace {
// Who waits for the next "finished" (the shutdown); taken out and called on the event thread.
std::mutex g_keptMu;
std::vector<std::function<void()>> g_keptWaiters;

// Waiters are swapped out under the lock and run outside it, so a waiter may call stopCaptureThen
// again without deadlocking.
void runKeptWaiters() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard<std::mutex> lock(g_keptMu);
    waiters.swap(g_keptWaiters);
  }
  for (auto& w : waiters) w();
}
}  // namespace

void stopCaptureThen(std::function<void()> kept) {
  {
    std::lock_guard<std::mutex> lock(g_keptMu);
    // The waiter is registered before the stop is posted, so the "finished" that this stop causes
    // finds it; any "finished" releases every waiter queued so far.
    g_keptWaiters.push_back(std::move(kept));
  }
  PindralMeetingStop();
}
}  // namespace meeting

void App::watchMeetings() {
  meeting::Listen([this](const std::string& kind, const std::string& value) {
    std::string v = value;
    // The transcript is written on the event thread before the event is forwarded, so the
    // "finished" that follows comes after every final line has reached the file.
    if (kind == "text") keepTranscript(value);
    if (kind == "finished" && v.empty()) {
      std::lock_guard<std::mutex> lock(mu);
      v = meetingDir;
    }
    if (shellHandle()) emitEvent("meeting-" + kind, v);
    // Waiters run after the shell has been sent "finished".
    if (kind == "finished") meeting::runKeptWaiters();
  });
  detection::watchMicrophone();
}

namespace {
// Registers the five meeting bindings; each forwards its arguments to the App method of the same
// name.
const BindingRegistration kMeetingBindings([](Bindings& b, App& app) {
  b.add("StartMeeting",
        [&app](const Caller&, std::string language) { return app.StartMeeting(language); });
  b.add("StopMeeting", [&app](const Caller&) { app.StopMeeting(); });
  b.add("PauseMeeting", [&app](const Caller&, bool paused) { app.PauseMeeting(paused); });
  b.add("DiscardMeeting", [&app](const Caller&) { return app.DiscardMeeting(); });
  b.add("RevealRecording",
        [&app](const Caller&, std::string path) { return app.RevealRecording(path); });
});
}  // namespace

}  // namespace pindral
