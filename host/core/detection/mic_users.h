// Meeting detection: which other applications are recording from a microphone right now.
//
// The scan works over three platform facilities, so its naming and filtering rules are portable
// and testable over fake tables: the audio server's list of capture streams, the process table
// (parents, executables, command lines) and the desktop applications installed (which name an
// executable). The Linux backends read PulseAudio's source outputs, /proc and .desktop entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pindral::detection {

// One capture stream of the audio server.
struct CaptureStream {
  std::string applicationName;  // the stream's own application name; may be empty
  int pid = 0;                  // the recording process; 0 when the server does not know it
  std::string binary;           // the recording process's executable name, as the server has it
  bool monitorSource = false;   // it records the monitor of an output, not a microphone
  bool moduleStream = false;    // the audio server made it itself (a loopback or similar)
};

class CaptureStreamList {
 public:
  virtual ~CaptureStreamList() = default;
  // The current capture streams, in the server's order; nullopt when no audio server answers.
  virtual std::optional<std::vector<CaptureStream>> captureStreams() = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The parent's id, or 0 when it cannot be read.
  virtual int parentOf(int pid) = 0;
  // The absolute path of the process's executable, or "" when it cannot be read.
  virtual std::string executablePath(int pid) = 0;
  // The process's arguments, the program first; empty when they cannot be read.
  virtual std::vector<std::string> commandLine(int pid) = 0;
};

class DesktopApplications {
 public:
  virtual ~DesktopApplications() = default;
  // The display name of the installed desktop application whose entry starts the executable at
  // `path`, or nullopt when no application starts it.
  virtual std::optional<std::string> nameOfExecutable(const std::string& path) = 0;
};

struct ScanEnv {
  CaptureStreamList* streams = nullptr;
  ProcessTable* processes = nullptr;
  DesktopApplications* applications = nullptr;
  int ownPid = 0;  // this process: it and its descendants are never reported
};

// The names of the applications recording from a microphone, each once, in the order they were
// first found; nullopt when no audio server answers.
std::optional<std::vector<std::string>> scanMicUsers(const ScanEnv& env);

// Writes `names` joined by "\n" into `buffer` as a zero-terminated text cut to capacity - 1
// bytes and returns how many names there are (truncation does not reduce the count).
std::int32_t writeNames(const std::vector<std::string>& names, char* buffer, std::int32_t capacity);

// The environment PindralMicUsers scans with; the platform installs it at start-up. Returns the
// previous one. Without one, detection is unsupported.
std::optional<ScanEnv> setScanEnv(std::optional<ScanEnv> env);

// Whether the platform installed a scan environment. Without one detection never works here;
// with one it works whenever the audio server answers.
bool detectionInstalled();

}  // namespace pindral::detection

namespace pindral::meeting {

// Room for names that the host passes to the scan.
inline constexpr std::int32_t kMicUsersCapacity = 2048;

struct MicUsersResult {
  std::vector<std::string> names;
  bool ok = false;  // false exactly when detection is unsupported (no audio server answered)
};

// Runs the scan with a buffer of kMicUsersCapacity bytes. Safe to call from any thread.
MicUsersResult MicUsers();

}  // namespace pindral::meeting

extern "C" {
// Writes the names of the applications now recording from a microphone, joined by "\n", into
// `buffer` (zero-terminated, cut to capacity - 1 bytes) and returns their number, or -1 when
// detection is unsupported here. Runs on the calling thread and shares nothing between calls.
std::int32_t PindralMicUsers(char* buffer, std::int32_t capacity);
}
