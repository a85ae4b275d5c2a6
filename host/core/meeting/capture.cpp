/*
 * Runs meeting capture on the main queue. The native entries and request methods only post; start
 * asks for microphone and then speech-recognition permission, and beginCapture opens a "me" source
 * fed by the microphone and, when an audio-capture usage text is set, a "them" source fed by
 * system audio. A one-second watchdog restarts a silent microphone once, interrupts capture if
 * that does not help, and flags a stream that stays silent while the other carries speech. Every
 * callback carries a generation number and a weak pointer to alive_, so answers from an earlier
 * start or capture are dropped.
 */
#include "core/meeting/capture.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/meeting/meeting.h"

namespace pindral::meeting {
namespace {

using std::chrono::seconds;

// A microphone with no sound for more than kSilenceLimit is restarted, and checkHealth judges each
// stream over kHealthWindow.
constexpr Duration kWatchdogInterval = seconds(1);
constexpr Duration kSilenceLimit = seconds(3);
constexpr Duration kHealthWindow = seconds(20);

std::mutex g_usageMu;
// An empty usage text turns off what it covers. With no microphone text, start fails with
// "unavailable"; with no speech text, a start that names a language fails; with no audio-capture
// text, the "them" stream is skipped.
UsageDescriptions& usageSlot() {
  static UsageDescriptions table{
      "Pindral records your microphone while you record a meeting, to transcribe it.",
      "Pindral transcribes meetings you record with speech recognition on this computer.",
      "Pindral records the sound of the other participants of a meeting you record, to "
      "transcribe it."};
  return table;
}

// The slot starts empty, and until an engine is installed the native entries only report.
std::mutex g_engineMu;
std::shared_ptr<CaptureEngine>& engineSlot() {
  static std::shared_ptr<CaptureEngine> engine;
  return engine;
}

// Locale list of a start: the language first, then the defaults, each identifier once.
std::vector<std::string> candidateLocales(const std::string& language) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& l) {
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  };
  add(language);
  for (const std::string& l : defaultLocales()) add(l);
  return out;
}

}  // namespace

UsageDescriptions usageDescriptions() {
  std::lock_guard<std::mutex> lock(g_usageMu);
  return usageSlot();
}

UsageDescriptions setUsageDescriptions(UsageDescriptions table) {
  std::lock_guard<std::mutex> lock(g_usageMu);
  UsageDescriptions old = std::move(usageSlot());
  usageSlot() = std::move(table);
  return old;
}

const std::vector<std::string>& defaultLocales() {
  static const std::vector<std::string> locales = {"en-US", "ko-KR", "ja-JP",
                                                   "es-ES", "fr-FR", "de-DE"};
  return locales;
}

std::shared_ptr<CaptureEngine> captureEngine() {
  std::lock_guard<std::mutex> lock(g_engineMu);
  return engineSlot();
}

void setCaptureEngine(std::shared_ptr<CaptureEngine> engine) {
  std::lock_guard<std::mutex> lock(g_engineMu);
  engineSlot() = std::move(engine);
}

CaptureEngine::CaptureEngine(Env env) : env_(env) {}

// alive_ is cleared first, so any queued callback that still locks its weak pointer finds null and
// does nothing. The flags say which platform hooks are still in place.
CaptureEngine::~CaptureEngine() {
  *alive_ = nullptr;
  if (watchdog_) queue().cancel(*watchdog_);
  if (observing_) env_.audio->observeConfiguration(nullptr);
  if (microphoneRunning_) env_.audio->stopMicrophone();
  if (systemAudioRunning_) env_.audio->stopSystemAudio();
}

// The sources get the same paused_ flag the engine stores to.
SourceEnv CaptureEngine::sourceEnv() const {
  return SourceEnv{&clock(), &queue(), env_.recognizers, paused_};
}

// --- Entries --------------------------------------------------------------------------------

void CaptureEngine::requestStart(std::string language) {
  // The work runs later on the queue and is dropped if the engine was destroyed meanwhile.
  std::weak_ptr<CaptureEngine*> alive = alive_;
  queue().post([alive, language = std::move(language)] {
    if (auto e = alive.lock(); e && *e) (*e)->start(language);
  });
}

void CaptureEngine::requestStop() {
  std::weak_ptr<CaptureEngine*> alive = alive_;
  queue().post([alive] {
    if (auto e = alive.lock(); e && *e) (*e)->endCapture(true);
  });
}

void CaptureEngine::requestPause(bool paused) {
  std::weak_ptr<CaptureEngine*> alive = alive_;
  queue().post([alive, paused] {
    if (auto e = alive.lock(); e && *e) (*e)->setPaused(paused);
  });
}

// --- Start ----------------------------------------------------------------------------------

void CaptureEngine::start(const std::string& language) {
  // Ending a running capture without "finished" and taking a fresh generation makes every callback
  // of the previous start stale.
  endCapture(false);
  std::uint64_t generation = ++generation_;
  UsageDescriptions usage = usageDescriptions();
  if (usage.microphone.empty()) {
    emitMeetingEvent("error", "unavailable");
    return;
  }
  std::weak_ptr<CaptureEngine*> alive = alive_;
  MainQueue* mq = &queue();
  Permissions* permissions = env_.permissions;
  // The answers may come on any thread: they read only what this start captured and hop to
  // the main queue before touching engine state.
  permissions->requestMicrophone([=](bool granted) {
    // A denial is reported only if no newer start or end has happened since.
    if (!granted) {
      mq->post([alive, generation] {
        auto e = alive.lock();
        if (e && *e && (*e)->generation_ == generation) {
          emitMeetingEvent("error", "microphone-denied");
        }
      });
      return;
    }
    std::vector<std::string> locales = candidateLocales(language);
    auto settle = [=](bool speechGranted) {
      mq->post([=] {
        auto e = alive.lock();
        if (e && *e) (*e)->permissionsSettled(generation, language, locales, speechGranted);
      });
    };
    // Without a language, speech recognition is not asked for and capture starts with no locales.
    if (language.empty()) {
      settle(false);
    } else if (usage.speechRecognition.empty()) {
      mq->post([alive, generation] {
        auto e = alive.lock();
        if (e && *e && (*e)->generation_ == generation) emitMeetingEvent("error", "unavailable");
      });
    } else {
      permissions->requestSpeechRecognition(settle);
    }
  });
}

// Reaching beginCapture means either there is no language, which clears the locales and turns
// transcription off, or speech was granted for the language.
void CaptureEngine::permissionsSettled(std::uint64_t generation, const std::string& language,
                                       std::vector<std::string> locales, bool speechGranted) {
  if (generation != generation_) return;
  if (!language.empty() && !speechGranted) {
    emitMeetingEvent("error", "speech-denied");
    return;
  }
  if (!speechGranted || language.empty()) locales.clear();
  beginCapture(generation, std::move(locales));
}

// The "me" source must exist before startMicrophone, whose callback captures it. A failed
// microphone ends the capture before any observer or watchdog is installed. A failed system-audio
// start is not fatal: the "them" source is closed and "started" reports "microphone" instead of
// "all".
void CaptureEngine::beginCapture(std::uint64_t generation, std::vector<std::string> locales) {
  if (generation != generation_) return;
  startTime_ = clock().now();
  paused_->store(false);
  totalPaused_ = Duration::zero();
  me_ = PDSource::create(sourceEnv(), "me", locales);
  if (!startMicrophone()) {
    endCapture(false);
    emitMeetingEvent("error", "no-microphone");
    return;
  }
  std::weak_ptr<CaptureEngine*> alive = alive_;
  MainQueue* mq = &queue();
  // The observer callback only posts, and it carries the generation, so a change reported after
  // the capture ends is ignored.
  env_.audio->observeConfiguration([alive, mq, generation] {
    mq->post([alive, generation] {
      if (auto e = alive.lock(); e && *e) (*e)->configurationChanged(generation);
    });
  });
  observing_ = true;
  // Treating the start as sound gives the microphone the full silence limit before its first
  // restart.
  me_->setSoundAt(startTime_);
  lastRestart_.reset();
  healthSince_ = startTime_;
  meHealth_ = themHealth_ = StreamHealth{};
  watchdog_ = queue().repeat(kWatchdogInterval, [alive, generation] {
    if (auto e = alive.lock(); e && *e) (*e)->watchdog(generation);
  });

  if (!usageDescriptions().audioCapture.empty()) {
    them_ = PDSource::create(sourceEnv(), "them", locales);
    if (!startSystemAudio()) {
      stopSystemAudio();
      them_->close();
      them_.reset();
    }
  }
  emitMeetingEvent("started", them_ ? "all" : "microphone");
}

// Each installed callback holds its own shared_ptr, so a buffer that arrives after me_ is reset
// still has a live target.
bool CaptureEngine::startMicrophone() {
  std::shared_ptr<PDSource> source = me_;  // the source that exists at installation time
  Status s = env_.audio->startMicrophone([source](const AudioBuffer& b) {
    if (source) source->write(b);
  });
  microphoneRunning_ = s.ok();
  return s.ok();
}

bool CaptureEngine::startSystemAudio() {
  std::shared_ptr<PDSource> source = them_;
  Status s = env_.audio->startSystemAudio([source](const AudioBuffer& b) {
    if (source) source->write(b);
  });
  systemAudioRunning_ = s.ok();
  return s.ok();
}

void CaptureEngine::stopSystemAudio() {
  env_.audio->stopSystemAudio();
  systemAudioRunning_ = false;
}

// --- Watching the microphone ----------------------------------------------------------------

void CaptureEngine::watchdog(std::uint64_t generation) {
  if (generation != generation_ || paused_->load()) return;
  MonoTime now = clock().now();
  checkHealth(now);
  if (!me_) return;
  MonoTime soundAt = me_->soundAt();
  // Example: sound last at t=10 with no restart gives a restart at t=14 (4 s > 3 s) and sets
  // lastRestart_ to 14. If still silent at t=18, then 18 − 14 > 3 and 14 > 10, so capture is
  // interrupted. Sound after the restart moves soundAt past lastRestart_ and starts the cycle
  // over.
  MonoTime recent = lastRestart_ ? std::max(soundAt, *lastRestart_) : soundAt;
  if (now - recent <= kSilenceLimit) return;
  if (lastRestart_ && *lastRestart_ > soundAt) {
    // Restarted already and still nothing: the microphone is gone.
    interruptCapture();
    return;
  }
  if (!startMicrophone()) {
    interruptCapture();
  } else {
    lastRestart_ = now;
  }
}

// A stream that has delivered nothing but silence for 20 seconds while the other one carried
// speech is most likely a muted or wrong device: the page is told, and told again once the
// stream carries sound. Time spent paused does not count.
void CaptureEngine::checkHealth(MonoTime now) {
  auto check = [&](const std::shared_ptr<PDSource>& stream, const std::shared_ptr<PDSource>& other,
                   const char* name, StreamHealth& health) {
    if (!stream) return;
    std::optional<MonoTime> signal = stream->signalAt();
    if (health.silent) {
      if (signal && *signal > health.reportedAt) {
        health.silent = false;
        emitMeetingEvent("health", std::string(name) + ":ok");
      }
      return;
    }
    // Silence is measured from the later of the last signal and healthSince_, which resuming
    // resets, so paused time does not count.
    MonoTime since = std::max(signal.value_or(healthSince_), healthSince_);
    if (now - since < kHealthWindow || !other) return;
    std::optional<MonoTime> speech = other->speechAt();
    // Example: with "me" silent since t=0 and "them" speaking at t=25, at t=25 "me" has been quiet
    // for 25 s, so "me:silent" is sent with reportedAt 25; a signal after 25 then sends "me:ok".
    if (speech && *speech >= healthSince_ && now - *speech < kHealthWindow) {
      health = StreamHealth{true, now};
      emitMeetingEvent("health", std::string(name) + ":silent");
    }
  };
  check(me_, them_, "me", meHealth_);
  check(them_, me_, "them", themHealth_);
}

// A device change restarts the microphone unless capture is paused; if the restart fails, capture
// is interrupted.
void CaptureEngine::configurationChanged(std::uint64_t generation) {
  if (generation != generation_ || paused_->load()) return;
  if (!startMicrophone()) interruptCapture();
}

// --- Pause, interruption, end ---------------------------------------------------------------

void CaptureEngine::interruptCapture() {
  // An interruption is a pause the user did not ask for. It is not repeated while already paused,
  // and the page gets "paused" before "interrupted".
  if (paused_->load()) return;
  setPaused(true);
  emitMeetingEvent("interrupted", "");
}

void CaptureEngine::setPaused(bool p) {
  // Resuming restarts the microphone first; if that fails, the engine stays paused and only
  // "interrupted" is sent. Example: pausing at t=30 and resuming at t=42 adds 12 s to
  // totalPaused_.
  if ((!me_ && !them_) || p == paused_->load()) return;
  MonoTime now = clock().now();
  if (!p && me_) {
    if (!startMicrophone()) {
      emitMeetingEvent("interrupted", "");
      return;
    }
    me_->setSoundAt(now);
    lastRestart_.reset();
  }
  if (!p) healthSince_ = now;
  if (!p) {
    totalPaused_ += now - pauseStart_;
  } else {
    pauseStart_ = now;
  }
  paused_->store(p);
  // Sources are told only about pausing; on resume, just the shared flag changes.
  if (p) {
    if (me_) me_->pause();
    if (them_) them_->pause();
  }
  if (bar_) bar_->tick();
  emitMeetingEvent("paused", p ? "1" : "0");
}

// Example: started at t=0, paused from 30 to 42 and paused again since t=50, at t=60 this gives 60
// − 0 − 12 − 10 = 38 s.
Duration CaptureEngine::elapsed() const {
  if (!running()) return Duration::zero();
  MonoTime now = clock().now();
  Duration d = now - startTime_ - totalPaused_;
  if (paused_->load()) d -= now - pauseStart_;
  return d;
}

// The generation is bumped first, so queued callbacks of this capture drop even when nothing is
// running. With no sources, a finishing end still sends "finished" at once, while finish=false
// (from start and failures) ends silently.
void CaptureEngine::endCapture(bool finish) {
  ++generation_;
  if (!me_ && !them_) {
    if (finish) emitMeetingEvent("finished", "");
    return;
  }
  paused_->store(false);
  if (bar_) bar_->close();
  if (watchdog_) {
    queue().cancel(*watchdog_);
    watchdog_.reset();
  }
  if (observing_) {
    env_.audio->observeConfiguration(nullptr);
    observing_ = false;
  }
  env_.audio->stopMicrophone();
  microphoneRunning_ = false;
  stopSystemAudio();

  std::vector<std::shared_ptr<PDSource>> sources;
  if (me_) sources.push_back(me_);
  if (them_) sources.push_back(them_);
  me_.reset();
  them_.reset();
  // Every source counts in before any can settle, so the last one to settle sends "finished",
  // after its own and every other source's last lines. Emitting only enqueues, so doing it from
  // the settling source's thread blocks nothing.
  auto remaining = std::make_shared<std::atomic<int>>(static_cast<int>(sources.size()));
  for (const auto& source : sources) {
    source->closeThen([remaining, finish] {
      if (remaining->fetch_sub(1) == 1 && finish) emitMeetingEvent("finished", "");
    });
  }
}

}  // namespace pindral::meeting

// --- Native entries -------------------------------------------------------------------------

extern "C" void PindralMeetingStart(const char* locale) {
  // With no engine installed, a start reports "unavailable", a stop reports "finished", and a
  // pause is ignored.
  std::string language = locale != nullptr ? locale : "";
  if (auto engine = pindral::meeting::captureEngine()) {
    engine->requestStart(std::move(language));
  } else {
    pindral::meeting::emitMeetingEvent("error", "unavailable");
  }
}

extern "C" void PindralMeetingStop(void) {
  if (auto engine = pindral::meeting::captureEngine()) {
    engine->requestStop();
  } else {
    pindral::meeting::emitMeetingEvent("finished", "");
  }
}

extern "C" void PindralMeetingPause(std::int32_t paused) {
  if (auto engine = pindral::meeting::captureEngine()) engine->requestPause(paused != 0);
}
