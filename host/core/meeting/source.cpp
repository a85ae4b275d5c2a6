#include "core/meeting/source.h"

#include <algorithm>
#include <chrono>

#include "core/meeting/meeting.h"

namespace pindral::meeting {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kRenewAfter = seconds(30);
constexpr Duration kFallback = seconds(2);
constexpr Duration kFailedAtOnceWithin = seconds(2);
constexpr Duration kRetryAfterFailure = seconds(2);
constexpr Duration kRetryAfterEnd = milliseconds(500);
constexpr Duration kDecideAfterHeard = seconds(5);
constexpr Duration kDecisionTime = seconds(2);
constexpr double kShortestSegment = 0.1;

}  // namespace

std::shared_ptr<PDSource> PDSource::create(SourceEnv env, std::string name,
                                           std::vector<std::string> locales) {
  return std::make_shared<PDSource>(Key(), std::move(env), std::move(name), std::move(locales));
}

PDSource::PDSource(Key, SourceEnv env, std::string name, std::vector<std::string> locales)
    : env_(std::move(env)),
      clock_(env_.clock != nullptr ? env_.clock : &systemClock()),
      queue_(env_.queue != nullptr ? env_.queue : &mainQueue()),
      recognizers_(env_.recognizers),
      name_(std::move(name)),
      locales_(std::move(locales)) {}

std::vector<std::string> PDSource::locales() {
  std::lock_guard<std::mutex> lock(mu_);
  return locales_;
}

std::string PDSource::locale() {
  std::lock_guard<std::mutex> lock(mu_);
  return locale_;
}

void PDSource::emitLine(const std::string& text, bool final) {
  emitMeetingEvent("text", name_ + (final ? "\t1\t" : "\t0\t") + text);
}

// --- Feeding --------------------------------------------------------------------------------

void PDSource::write(const AudioBuffer& buffer) {
  std::lock_guard<std::mutex> lock(mu_);
  MonoTime t = now();
  setSoundAt(t);
  if (closed_ || stopping_ || recordingPaused() || buffer.frames == 0) return;

  if (format_ != buffer.format || (!request_ && !candidates_ && t >= retryAt_)) {
    format_ = buffer.format;
    listen();
  }
  if (request_ && t - listening_ > kRenewAfter) {
    retire();
    listen();
  }
  if (request_) request_->append(buffer);

  if (candidates_) {
    if (deciding_) {
      held_.push_back(OwnedAudioBuffer::copyOf(buffer));
      if (t > decideBy_) choose();
    } else {
      for (const auto& c : *candidates_) c->request->append(buffer);
      if (heardAt_ && t - *heardAt_ > kDecideAfterHeard) decide(t);
    }
  }
}

// --- Recognition requests -------------------------------------------------------------------

void PDSource::listen() {
  endRequest();
  if (candidates_) {
    for (const auto& c : *candidates_) c->request->cancel();
    candidates_.reset();
    held_.clear();
    deciding_ = false;
  }
  if (closed_ || recordingPaused()) return;

  if (locale_.empty()) {
    if (!locales_.empty()) detect();
    return;
  }
  MonoTime t = now();
  if (!recognizer_) {
    recognizer_ = recognizers_ != nullptr ? recognizers_->make(locale_)
                                          : std::make_shared<UnavailableRecognizer>(locale_);
  }
  if (!recognizer_->isAvailable()) {
    recognitionUnavailable();
    retryAt_ = t + kRetryAfterFailure;
    return;
  }
  bool onDevice = recognizer_->supportsOnDeviceRecognition() && !allowServerRecognition_;
  std::int64_t number = ++generation_;
  listening_ = t;
  std::weak_ptr<PDSource> weak = weak_from_this();
  request_ = recognizer_->start(
      RecognitionOptions{true, onDevice},
      [weak, number, onDevice](const RecognitionResult* result, const Error* error) {
        if (auto self = weak.lock()) self->onResult(number, onDevice, result, error);
      });
  if (!request_) {
    // A recognizer that cannot make a request counts as unavailable for now.
    recognitionUnavailable();
    retryAt_ = t + kRetryAfterFailure;
  }
}

void PDSource::onResult(std::int64_t number, bool onDevice, const RecognitionResult* result,
                        const Error* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  std::string text = result != nullptr ? result->text : std::string();
  bool final = result != nullptr && result->isFinal;

  if (number == retiring_) {
    if (!text.empty()) retiringText_ = text;
    if (final || error != nullptr) settleRetiring();
    return;
  }
  if (number != generation_) return;

  if (!text.empty()) {
    partial_ = text;
    reportedUnavailable_ = false;
    if (!final && error == nullptr && retiring_ == 0) emitLine(text, false);
  }
  if (!final && error == nullptr) return;

  MonoTime t = now();
  bool failedAtOnce = error != nullptr && partial_.empty() && t - listening_ < kFailedAtOnceWithin;
  if (failedAtOnce) {
    if (onDevice) {
      allowServerRecognition_ = true;
    } else {
      recognitionUnavailable();
    }
  }
  endRequest();
  retryAt_ = t + (failedAtOnce ? kRetryAfterFailure : kRetryAfterEnd);
  if (stopping_) settled();
}

void PDSource::retire() {
  settleRetiring();
  if (!request_) return;
  retiring_ = generation_;
  retiringText_ = std::move(partial_);
  partial_.clear();
  request_->endAudio();
  request_.reset();
  std::int64_t number = retiring_;
  // Holds the source for the fallback's 2 seconds.
  queue_->postAfter(kFallback, [self = shared_from_this(), number] {
    std::lock_guard<std::mutex> lock(self->mu_);
    if (self->retiring_ == number) self->settleRetiring();
  });
}

void PDSource::settleRetiring() {
  if (retiring_ == 0) return;
  retiring_ = 0;
  if (!retiringText_.empty()) emitLine(retiringText_, true);
  retiringText_.clear();
}

void PDSource::endRequest() {
  if (request_) {
    settleRetiring();
    ++generation_;  // later results of the ended request are ignored
    request_->endAudio();
    request_.reset();
  }
  if (!partial_.empty()) emitLine(partial_, true);
  partial_.clear();
}

void PDSource::recognitionUnavailable() {
  if (!reportedUnavailable_) emitMeetingEvent("error", "speech-unavailable");
  reportedUnavailable_ = true;
}

// --- Language detection ---------------------------------------------------------------------

void PDSource::detect() {
  std::int64_t pass = ++generation_;
  auto list = std::make_shared<Candidates>();
  for (const std::string& loc : locales_) {
    auto candidate = std::make_shared<PDCandidate>();
    candidate->locale = loc;
    candidate->recognizer =
        recognizers_ != nullptr ? recognizers_->make(loc) : std::make_shared<UnavailableRecognizer>(loc);
    if (candidate->recognizer->isAvailable() &&
        candidate->recognizer->supportsOnDeviceRecognition()) {
      list->push_back(std::move(candidate));
    }
  }

  if (list->size() > 1) {
    candidates_ = list;
    deciding_ = false;
    heardAt_.reset();
    held_.clear();
    MonoTime passStart = now();
    std::weak_ptr<PDSource> weak = weak_from_this();
    for (const auto& c : *list) {
      std::weak_ptr<PDCandidate> weakCandidate = c;
      std::weak_ptr<Candidates> weakList = list;
      c->request = c->recognizer->start(
          RecognitionOptions{true, true}, [weak, pass, weakList, weakCandidate, passStart](
                                              const RecognitionResult* result, const Error* error) {
            auto self = weak.lock();
            auto l = weakList.lock();
            auto c = weakCandidate.lock();
            if (self && l && c) self->onCandidateResult(pass, l, c, passStart, result, error);
          });
      if (!c->request) {
        // Treated like a request that ended at once with an error; never null below.
        struct Dead final : RecognitionRequest {
          void append(const AudioBuffer&) override {}
          void endAudio() override {}
          void cancel() override {}
        };
        c->request = std::make_shared<Dead>();
      }
    }
    return;
  }

  if (list->empty()) {
    locale_ = locales_.front();
  } else {
    auto first = recognizers_ != nullptr ? recognizers_->make(locales_.front()) : nullptr;
    locale_ = first && first->isAvailable() ? locales_.front() : list->front()->locale;
  }
  locales_.clear();
  listen();
}

void PDSource::onCandidateResult(std::int64_t pass, const std::shared_ptr<Candidates>& list,
                                 const std::shared_ptr<PDCandidate>& candidate, MonoTime passStart,
                                 const RecognitionResult* result, const Error* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pass != generation_ || list != candidates_ || candidate->done) return;
  MonoTime t = now();
  bool final = result != nullptr && result->isFinal;

  if (result != nullptr && !result->text.empty()) {
    candidate->text = result->text;
    if (!heardAt_) heardAt_ = t;
  }
  if (final) {
    double score = 0;
    for (const RecognitionSegment& s : result->segments) {
      score += s.confidence * std::max(s.duration, kShortestSegment);
    }
    candidate->score = score;
  }
  if (!final && error == nullptr) return;
  candidate->done = true;

  if (!heardAt_ && t - passStart < kFailedAtOnceWithin) {
    // Failed early: this locale cannot take part.
    list->erase(std::remove(list->begin(), list->end(), candidate), list->end());
    if (!list->empty()) {
      locales_.clear();
      for (const auto& c : *list) locales_.push_back(c->locale);
    }
    if (list->size() < 2) again(t);
  } else if (!heardAt_) {
    again(t);
  } else {
    if (!deciding_) decide(t);
    bool allDone = std::all_of(list->begin(), list->end(), [](const auto& c) { return c->done; });
    if (allDone) choose();
  }
}

void PDSource::decide(MonoTime t) {
  deciding_ = true;
  decideBy_ = t + kDecisionTime;
  held_.clear();
  for (const auto& c : *candidates_) {
    if (!c->done) c->request->endAudio();
  }
}

void PDSource::again(MonoTime t) {
  if (candidates_) {
    for (const auto& c : *candidates_) {
      if (!c->done) c->request->cancel();
    }
  }
  candidates_.reset();
  held_.clear();
  deciding_ = false;
  retryAt_ = t + kRetryAfterEnd;
}

void PDSource::choose() {
  std::shared_ptr<PDCandidate> best;
  for (const auto& c : *candidates_) {
    if (c->text.empty()) continue;
    if (!best || c->score > best->score) best = c;
  }
  if (!best) {
    again(now());
    return;
  }
  for (const auto& c : *candidates_) {
    if (!c->done) c->request->cancel();
  }
  std::vector<OwnedAudioBuffer> held = std::move(held_);
  held_.clear();
  candidates_.reset();
  deciding_ = false;

  locale_ = best->locale;
  locales_.clear();
  recognizer_ = best->recognizer;
  emitMeetingEvent("language", name_ + "\t" + locale_);
  emitLine(best->text, true);

  listen();
  if (request_) {
    for (const OwnedAudioBuffer& b : held) request_->append(b.view());
  }
}

// --- Ending ---------------------------------------------------------------------------------

void PDSource::finishSpeech() {
  endRequest();
  if (candidates_) choose();
}

void PDSource::settled() {
  if (closed_) return;
  closed_ = true;
  settleRetiring();
  finishSpeech();
  std::function<void()> block = std::move(settle_);
  settle_ = nullptr;
  if (block) block();
}

void PDSource::pause() {
  std::lock_guard<std::mutex> lock(mu_);
  finishSpeech();
}

void PDSource::close() {
  std::lock_guard<std::mutex> lock(mu_);
  settled();
}

void PDSource::closeThen(std::function<void()> block) {
  std::lock_guard<std::mutex> lock(mu_);
  settle_ = std::move(block);
  if (!request_) {
    settled();
    return;
  }
  stopping_ = true;
  request_->endAudio();
  queue_->postAfter(kFallback, [self = shared_from_this()] {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->settled();
  });
}

}  // namespace pindral::meeting
