// The capture engine: the recorder behind the meeting bindings. On a start it settles the
// permissions, records the microphone ("me") and the sound the computer plays ("them") into one
// transcription source each, watches the microphone and restarts it when it falls silent or the
// audio configuration changes, pauses and resumes, and on a stop waits until both sources have
// delivered their last lines before it reports "finished". It also reports, as "health", a
// stream that delivers only silence while the other carries speech. No audio is written anywhere.
//
// Threads: every routine and every piece of engine state lives on the injected main queue; the
// native entries (PindralMeetingStart/Stop/Pause) only post there. Permission answers may arrive
// on any thread and hop to the main queue. Audio buffers go straight from the device's thread to
// the sources; the only engine state they read is the paused flag, an atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/main_queue.h"
#include "core/meeting/source.h"
#include "platform/audio.h"
#include "platform/speech.h"

namespace pindral::meeting {

// The texts the app declares for why it needs each kind of access. An empty text means the app
// does not declare that use: without the microphone text nothing records, without the speech
// text nothing transcribes, without the audio-capture text only the microphone is recorded.
struct UsageDescriptions {
  std::string microphone;
  std::string speechRecognition;
  std::string audioCapture;
};
// The compiled-in table; tests may replace it (setUsageDescriptions returns the previous one).
UsageDescriptions usageDescriptions();
UsageDescriptions setUsageDescriptions(UsageDescriptions table);

// Access to the microphone and to speech recognition. The answer may arrive on any thread, at
// once or later.
class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual void requestMicrophone(std::function<void(bool granted)> answer) = 0;
  virtual void requestSpeechRecognition(std::function<void(bool granted)> answer) = 0;
};

// The desktop grants both: Linux asks the user nothing for either.
class GrantedPermissions final : public Permissions {
 public:
  void requestMicrophone(std::function<void(bool)> answer) override { answer(true); }
  void requestSpeechRecognition(std::function<void(bool)> answer) override { answer(true); }
};

// What the recording bar needs told; both are called on the main queue.
class RecordingBarView {
 public:
  virtual ~RecordingBarView() = default;
  virtual void tick() = 0;   // the pause state changed
  virtual void close() = 0;  // the capture ended
};

// The candidate locales after the given language, in order.
const std::vector<std::string>& defaultLocales();

class CaptureEngine {
 public:
  struct Env {
    MainQueue* queue = nullptr;  // null: the process's main queue
    Clock* clock = nullptr;      // null: the system clock
    AudioCapture* audio = nullptr;
    Permissions* permissions = nullptr;
    RecognizerFactory* recognizers = nullptr;
  };
  explicit CaptureEngine(Env env);
  ~CaptureEngine();
  CaptureEngine(const CaptureEngine&) = delete;
  CaptureEngine& operator=(const CaptureEngine&) = delete;

  // The work of the three native entries; callable on any thread, each posts to the main queue.
  void requestStart(std::string language);
  void requestStop();
  void requestPause(bool paused);

  // --- Main queue only. ---
  void setPaused(bool paused);
  void interruptCapture();
  void endCapture(bool finish);
  void setBar(std::shared_ptr<RecordingBarView> bar) { bar_ = std::move(bar); }

  // Read by the recording bar and the unsaved-work guard.
  bool running() const { return me_ != nullptr || them_ != nullptr; }
  bool paused() const { return paused_->load(); }
  // Time recorded so far, pauses excluded.
  Duration elapsed() const;
  Duration totalPaused() const { return totalPaused_; }
  std::uint64_t generation() const { return generation_; }
  std::shared_ptr<PDSource> meSource() const { return me_; }
  std::shared_ptr<PDSource> themSource() const { return them_; }

 private:
  void start(const std::string& language);
  void permissionsSettled(std::uint64_t generation, const std::string& language,
                          std::vector<std::string> locales, bool speechGranted);
  void beginCapture(std::uint64_t generation, std::vector<std::string> locales);
  bool startMicrophone();
  bool startSystemAudio();
  void stopSystemAudio();
  void watchdog(std::uint64_t generation);
  void checkHealth(MonoTime now);
  void configurationChanged(std::uint64_t generation);
  SourceEnv sourceEnv() const;

  // Resolved at each use, so an engine can be made before the main queue is installed.
  MainQueue& queue() const { return env_.queue != nullptr ? *env_.queue : mainQueue(); }
  Clock& clock() const { return env_.clock != nullptr ? *env_.clock : systemClock(); }

  Env env_;

  std::uint64_t generation_ = 0;
  std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PDSource> me_;
  std::shared_ptr<PDSource> them_;
  bool microphoneRunning_ = false;
  bool observing_ = false;
  std::optional<TimerId> watchdog_;
  MonoTime startTime_{};
  MonoTime pauseStart_{};
  Duration totalPaused_{};
  std::optional<MonoTime> lastRestart_;
  bool systemAudioRunning_ = false;
  // Capture health: silence is counted from the later of the start and the last resume.
  MonoTime healthSince_{};
  struct StreamHealth {
    bool silent = false;    // "<name>:silent" was reported and no signal came since
    MonoTime reportedAt{};  // when it was
  };
  StreamHealth meHealth_;
  StreamHealth themHealth_;
  std::shared_ptr<RecordingBarView> bar_;
  // Guards the observer and permission callbacks against an engine that is gone.
  std::shared_ptr<CaptureEngine*> alive_ = std::make_shared<CaptureEngine*>(this);
};

// The process's engine, used by the native entries; null until the platform installs one.
std::shared_ptr<CaptureEngine> captureEngine();
void setCaptureEngine(std::shared_ptr<CaptureEngine> engine);

}  // namespace pindral::meeting
