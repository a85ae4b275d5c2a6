#include "core/dictation/engine.h"

#include <mutex>
#include <utility>

#include "core/dictation/dictation.h"

namespace pindral::dictation {
namespace {

using Alive = std::weak_ptr<DictationEngine*>;
using Step = std::function<void(DictationEngine&)>;

// Runs `step` on the main queue while the engine still exists; callable on any thread.
void postStep(const Alive& alive, MainQueue* queue, Step step) {
  queue->post([alive, step = std::move(step)] {
    if (auto e = alive.lock(); e && *e) step(**e);
  });
}

std::mutex g_engineMu;
std::shared_ptr<DictationEngine>& engineSlot() {
  static std::shared_ptr<DictationEngine> engine;
  return engine;
}

}  // namespace

bool isUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::shared_ptr<DictationEngine> dictationEngine() {
  std::lock_guard<std::mutex> lock(g_engineMu);
  return engineSlot();
}

void setDictationEngine(std::shared_ptr<DictationEngine> engine) {
  std::lock_guard<std::mutex> lock(g_engineMu);
  engineSlot() = std::move(engine);
}

DictationEngine::DictationEngine(Env env) : env_(std::move(env)) {}

DictationEngine::~DictationEngine() {
  *alive_ = nullptr;
  if (input_) input_->stop();
  if (request_) request_->cancel();
}

void DictationEngine::post(Step step) { postStep(alive_, &queue(), std::move(step)); }

void DictationEngine::requestStart(std::string locale) {
  post([locale = std::move(locale)](DictationEngine& e) { e.start(locale); });
}

void DictationEngine::requestStop() {
  post([](DictationEngine& e) { e.teardown(); });
}

void DictationEngine::teardown() {
  ++generation_;
  if (input_) {
    input_->stop();
    input_->removeTap();
    input_.reset();
  }
  if (request_) {
    request_->endAudio();
    request_->cancel();
    request_.reset();
  }
  recognizer_.reset();
}

void DictationEngine::endWith(std::uint64_t generation, const std::string& reason) {
  if (generation != generation_) return;
  teardown();
  reportEnd(reason);
}

void DictationEngine::start(const std::string& locale) {
  // A running session ends silently: only the new one reports.
  teardown();
  const std::uint64_t g = generation_;
  meeting::UsageDescriptions usage = meeting::usageDescriptions();
  if (!isUtf8(locale) || usage.speechRecognition.empty() || usage.microphone.empty()) {
    endWith(g, kEndUnavailable);
    return;
  }
  Alive alive = alive_;
  MainQueue* mq = &queue();
  meeting::Permissions* permissions = env_.permissions;
  // Both answers may come on any thread: they use only what this start captured and hop to the
  // main queue, where the generation decides whether they still matter.
  permissions->requestSpeechRecognition([=](bool authorised) {
    if (!authorised) {
      postStep(alive, mq, [g](DictationEngine& e) { e.endWith(g, kEndSpeechDenied); });
      return;
    }
    permissions->requestMicrophone([=](bool granted) {
      postStep(alive, mq, [g, granted, locale](DictationEngine& e) {
        if (!granted) {
          e.endWith(g, kEndMicrophoneDenied);
        } else {
          e.listen(g, locale);
        }
      });
    });
  });
}

void DictationEngine::listen(std::uint64_t g, const std::string& locale) {
  if (g != generation_) return;
  recognizer_ = env_.recognizers != nullptr ? env_.recognizers->make(locale) : nullptr;
  if (!recognizer_ || !recognizer_->isAvailable()) {
    endWith(g, kEndUnavailable);
    return;
  }
  RecognitionOptions options;
  options.reportPartialResults = true;
  // On-device whenever the recognizer can, so the audio then never leaves the computer.
  options.requiresOnDeviceRecognition = recognizer_->supportsOnDeviceRecognition();

  // The request and its recognition task are one object here, so it starts before the
  // microphone: the tap needs a request to feed. Results hop to the main queue, so none is
  // handled before this step has finished.
  Alive alive = alive_;
  MainQueue* mq = &queue();
  request_ =
      recognizer_->start(options, [alive, mq, g](const RecognitionResult* r, const Error* error) {
        bool hasText = r != nullptr;
        std::string text = r != nullptr ? r->text : "";
        bool final = error != nullptr || (r != nullptr && r->isFinal);
        std::string reason = error == nullptr               ? kEndFinished
                             : error->is(kNoSpeechDetected) ? kEndSilence
                                                            : kEndFailed;
        postStep(alive, mq, [=](DictationEngine& e) { e.result(g, hasText, text, final, reason); });
      });
  if (!request_) {
    endWith(g, kEndFailed);
    return;
  }

  input_ = env_.inputs->make();
  AudioFormat format = input_ ? input_->inputFormat() : AudioFormat{};
  if (format.sampleRate <= 0 || format.channels <= 0) {
    endWith(g, kEndNoMicrophone);
    return;
  }
  // Audio thread: only hands the buffer to the request, which copies what it keeps.
  std::shared_ptr<RecognitionRequest> request = request_;
  Status tapped = input_->installTap(kTapFrames, format,
                                     [request](const AudioBuffer& b) { request->append(b); });
  if (!tapped.ok()) {
    endWith(g, kEndNoMicrophone);
    return;
  }
  // A microphone that stops by itself ends the audio: the recognizer then delivers its final
  // result, which ends the session with its reason.
  Status started = input_->start([alive, mq, g] {
    postStep(alive, mq, [g](DictationEngine& e) {
      if (g == e.generation_ && e.request_) e.request_->endAudio();
    });
  });
  if (!started.ok()) {
    endWith(g, kEndNoMicrophone);
    return;
  }
}

void DictationEngine::result(std::uint64_t g, bool hasText, const std::string& text, bool final,
                             const std::string& reason) {
  if (g != generation_) return;
  if (hasText) reportText(text);
  if (final) endWith(g, reason);
}

void DictationEngine::reportText(const std::string& text) {
  if (env_.onText) {
    env_.onText(text);
  } else {
    pindralDictationText(text.c_str());
  }
}

void DictationEngine::reportEnd(const std::string& reason) {
  if (env_.onEnd) {
    env_.onEnd(reason);
  } else {
    pindralDictationEnd(reason.c_str());
  }
}

}  // namespace pindral::dictation

// --- Native entries -------------------------------------------------------------------------

extern "C" void PindralStartDictation(const char* locale) {
  std::string copy = locale != nullptr ? locale : "";
  if (auto engine = pindral::dictation::dictationEngine()) {
    engine->requestStart(std::move(copy));
  } else {
    pindralDictationEnd(pindral::dictation::kEndUnavailable);
  }
}

extern "C" void PindralStopDictation(void) {
  if (auto engine = pindral::dictation::dictationEngine()) engine->requestStop();
}
