// App: the one host object, alive for the whole process. Its exported methods (upper camel case)
// are the bindings the page calls through the bridge; the others are host operations. Each area
// implements its methods in its own source file and registers its bindings there (see
// registry.h), so the table the page sees grows with the areas that are built.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/bindings.h"
#include "core/base/clock.h"
#include "core/base/result.h"

namespace pindral {

struct LoginAttempt;  // browser sign-in in progress
struct ExportEntry;   // one file or folder of a workspace export
struct Renewed;       // access token and lifetime from a session refresh
class Window;

// How long the shutdown waits for a recording's last transcript lines. It stays below the
// 5 seconds that systemd-logind grants a delay inhibitor by default.
inline constexpr Duration kShutdownBound = std::chrono::seconds(4);

class App {
 public:
  App();

  // --- Bindings, in the order of the host's table. -------------------------------------------
  Result<std::string> BeginLogin(const std::string& state);
  void CancelLogin();
  void CloseMeetingPrompt();
  void CloseWindow(const Caller& caller);
  Result<std::vector<std::string>> ConnectAgents(const std::string& token,
                                                 const std::vector<std::string>& agents,
                                                 const std::string& workspace,
                                                 const std::string& name);
  std::vector<std::string> DetectAgents();
  Status DiscardMeeting();
  Status DisconnectAgents(const std::string& workspace);
  Result<std::string> ExportWorkspace(std::vector<ExportEntry> entries);
  Status ForgetPindralSession(const std::string& account);
  Result<std::string> GetLocalEncryptionKey(bool mustExist);
  Status KeepPindralSession(const std::string& account, const std::string& token);
  bool MeetingDetection();
  Status OpenExternal(const std::string& url);
  Status OpenLogin(const std::string& url);
  Status OpenWindow(const std::string& path);
  void PauseMeeting(bool paused);
  void PrintPage(const Caller& caller);
  Result<Renewed> RefreshPindralSession(const std::string& account);
  void Reload(const Caller& caller);
  Status RevealRecording(const std::string& path);
  Status SaveDrawing(const std::string& name, const std::string& contents);
  Status SaveMarkdown(const std::string& name, const std::string& contents);
  void SetFileUnsaved(const Caller& caller, bool unsaved);
  void SetRecording(bool recording);
  void SetUnsaved(const Caller& caller, bool unsaved);
  void ShowMeetingBar(const std::string& a, const std::string& b, const std::string& c,
                      const std::string& d);
  void ShowMeetingPrompt(const std::string& a, const std::string& b, const std::string& c,
                         const std::string& d, const std::string& e);
  std::string SignInPath();
  void StartDictation(const std::string& locale);
  Result<std::string> StartMeeting(const std::string& locale);
  void StopDictation();
  void StopMeeting();
  std::string TakeOpenedPath();
  Result<std::string> WaitForLogin();

  // --- Host operations (not callable from the page). -----------------------------------------
  bool dirty(const std::string& window);
  bool hasUnsavedChanges();
  void forget(const std::string& window);
  void forgetAll();
  bool holdForRecording(std::function<void()> action);
  void guard(const std::shared_ptr<Window>& window);
  void keepTranscript(const std::string& line);
  void openURL(const std::string& url);
  void reload(const std::string& window);
  bool shouldQuit();
  // Cancels a sign-in, stops dictation and stops the meeting capture, in this order. `settled`
  // runs (on any thread, exactly once) when the capture's last transcript lines are kept, or
  // kShutdownBound after the stop was asked for, whichever comes first.
  void shutdown(std::function<void()> settled = nullptr);
  // True while a recording runs or a window holds unsaved marks: the system must then let the
  // shutdown action run before it shuts down (see system_hold.h).
  bool needsShutdownAction();
  void watchMeetings();

  // --- State, in the documented order. Nothing reads or writes a field without `mu`, and `mu`
  // is never held across a dialog, a callback, an event or I/O. ---------------------------------
  std::mutex mu;
  std::shared_ptr<LoginAttempt> login;
  std::map<std::string, bool> unsaved;
  std::map<std::string, bool> fileUnsaved;
  std::string meetingDir;
  WallTime meetingStart{};
  bool recording = false;
  std::function<void()> afterRecording;
};

}  // namespace pindral
