/*
 * Turns one named audio stream into transcript lines. write, called under `mu_`, opens a
 * recognition request and renews it every 30 seconds by retiring the old one. While no request is
 * open, it keeps the incoming audio (at most 20 seconds) in `gap_` for the next request. Results
 * reach onResult tagged with a generation number, so results of ended requests are dropped; lines
 * go out as "text" events, with "\t0\t" for partial and "\t1\t" for final. With no locale yet,
 * detect runs one on-device request per candidate locale, and choose takes the best-scoring one.
 * Copies of the audio sent so far let a request that stopped early replay what it had not heard;
 * closeThen waits for the last result, or a 2-second fallback, before calling its block.
 */
#include "core/meeting/source.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/meeting/meeting.h"

namespace pindral::meeting {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kRenewAfter = seconds(30);
constexpr Duration kFallback = seconds(2);
// A request that errs within this time of starting, with no text yet, counts as failed at once.
constexpr Duration kFailedAtOnceWithin = seconds(2);
constexpr Duration kRetryAfterFailure = seconds(2);
constexpr Duration kRetryAfterEnd = milliseconds(500);
// Detection starts deciding 5 s after the first candidate text, then gives the candidates 2 more
// seconds to deliver finals.
constexpr Duration kDecideAfterHeard = seconds(5);
constexpr Duration kDecisionTime = seconds(2);
// Floor on a segment's duration, so a zero-length segment still adds its confidence to a score.
constexpr double kShortestSegment = 0.1;
// At most this much audio is kept for a next request (a recognizer far behind, or one that
// stays unavailable); older audio is dropped first.
constexpr double kKeptSeconds = 20;

double secondsOf(const OwnedAudioBuffer& b) {
  // A zero sample rate counts as no time, so capKept never divides by zero.
  return b.format.sampleRate > 0 ? static_cast<double>(b.frames) / b.format.sampleRate : 0;
}

// Drops the oldest buffers while more than kKeptSeconds are kept; returns the frames dropped.
std::size_t capKept(std::deque<OwnedAudioBuffer>& kept) {
  // Example: kept buffers of 10, 8 and 5 s total 23 s, so the 10 s buffer is dropped, leaving 13
  // s; its frames are returned so the caller can move its frame offset.
  double total = 0;
  for (const OwnedAudioBuffer& b : kept) total += secondsOf(b);
  std::size_t dropped = 0;
  while (!kept.empty() && total > kKeptSeconds) {
    total -= secondsOf(kept.front());
    dropped += kept.front().frames;
    kept.pop_front();
  }
  return dropped;
}

// Drops the buffers that lie wholly before frame `heard`.
void dropHeard(std::deque<OwnedAudioBuffer>& sent, std::size_t& from, std::size_t heard) {
  // `from` is the frame index of the first buffer. Example: buffers of 100 and 200 frames from 0
  // with heard = 150: the first is dropped (0+100 ≤ 150) and from becomes 100.
  while (!sent.empty() && from + sent.front().frames <= heard) {
    from += sent.front().frames;
    sent.pop_front();
  }
}

// The audio from frame `heard` on, cutting the buffer that straddles it.
std::deque<OwnedAudioBuffer> unheardPart(std::deque<OwnedAudioBuffer> sent, std::size_t from,
                                         std::size_t heard) {
  dropHeard(sent, from, heard);
  // Continuing the example: skip = 50, so 50 × channels interleaved samples are erased and the
  // second buffer keeps 150 frames.
  if (!sent.empty() && heard > from) {
    OwnedAudioBuffer& b = sent.front();
    std::size_t skip = heard - from;
    b.samples.erase(b.samples.begin(),
                    b.samples.begin() + static_cast<std::ptrdiff_t>(
                                            skip * static_cast<std::size_t>(b.format.channels)));
    b.frames -= skip;
  }
  return sent;
}

}  // namespace

double rmsLevel(const AudioBuffer& buffer) {
  // RMS over every interleaved sample; a negative channel count counts as zero, and an empty or
  // null buffer gives 0. Samples 0.5 and −0.5 give 0.5.
  std::size_t n = buffer.frames * static_cast<std::size_t>(std::max(buffer.format.channels, 0));
  if (n == 0 || buffer.samples == nullptr) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i)
    sum += static_cast<double>(buffer.samples[i]) * buffer.samples[i];
  return std::sqrt(sum / static_cast<double>(n));
}

std::shared_ptr<PDSource> PDSource::create(SourceEnv env, std::string name,
                                           std::vector<std::string> locales) {
  // The Key parameter confines construction to create, so every source is owned by a shared_ptr,
  // as the shared_from_this and weak_from_this calls below require.
  return std::make_shared<PDSource>(Key(), std::move(env), std::move(name), std::move(locales));
}

// A null clock or queue falls back to the system one; a null factory stays null, and listen and
// detect then use UnavailableRecognizer.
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
  // This tab-separated form is what App::keepTranscript parses.
  emitMeetingEvent("text", name_ + (final ? "\t1\t" : "\t0\t") + text);
}

// --- Feeding --------------------------------------------------------------------------------

void PDSource::write(const AudioBuffer& buffer) {
  std::lock_guard<std::mutex> lock(mu_);
  // Sound and levels are stamped before the early return, so a closed, stopping or paused source
  // still reports what it hears.
  MonoTime t = now();
  setSoundAt(t);
  double level = rmsLevel(buffer);
  if (level >= kSignalLevel) signalAt_.store(t.time_since_epoch().count());
  if (level >= kSpeechLevel) speechAt_.store(t.time_since_epoch().count());
  if (closed_ || stopping_ || recordingPaused() || buffer.frames == 0) return;

  // A new request opens when the format changes, or when nothing is open and retryAt_ has passed;
  // listen ends any open request first.
  if (format_ != buffer.format || (!request_ && !candidates_ && t >= retryAt_)) {
    format_ = buffer.format;
    listen();
  }
  // Renewal: the old request is retired (its text becomes final once it settles) and a fresh one
  // starts at once.
  if (request_ && t - listening_ > kRenewAfter) {
    retire();
    listen();
  }
  if (!request_ && !candidates_) {
    // Waiting for the next request: keep the audio for it, so a phrase that starts right after
    // the previous one's final line keeps its first words.
    if (transcribing()) {
      gap_.push_back(OwnedAudioBuffer::copyOf(buffer));
      capKept(gap_);
    }
    return;
  }
  // Audio kept while no request was open goes in first, ahead of this buffer, to keep the order.
  flushGap(t);
  take(buffer, t);
}

void PDSource::flushGap(MonoTime t) {
  std::deque<OwnedAudioBuffer> gap = std::move(gap_);
  // The moved-from deque is only valid-but-unspecified, so it is cleared explicitly.
  gap_.clear();
  for (const OwnedAudioBuffer& b : gap) take(b.view(), t);
}

void PDSource::appendToRequest(const AudioBuffer& buffer) {
  if (!request_) return;
  request_->append(buffer);
  sent_.push_back(OwnedAudioBuffer::copyOf(buffer));
  sentFrames_ += buffer.frames;
  // sentFrom_ advances by the frames the cap dropped, so it stays the frame index of sent_.front()
  // within the request's audio.
  sentFrom_ += capKept(sent_);
}

void PDSource::take(const AudioBuffer& buffer, MonoTime t) {
  appendToRequest(buffer);
  // During detection, request_ is null, so audio goes to each candidate. After decide it goes into
  // held_ for the winner's new request; once decideBy_ passes, choose runs even if some candidates
  // have not finished.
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
  // Ends the open request, emitting its partial as final, and cancels any detection pass, so at
  // most one request or one pass is open at a time.
  endRequest();
  if (candidates_) {
    for (const auto& c : *candidates_) c->request->cancel();
    candidates_.reset();
    held_.clear();
    deciding_ = false;
  }
  if (closed_ || recordingPaused()) return;

  // With no locale, candidates start a detection pass; with none, nothing opens and the source
  // records without transcribing.
  if (locale_.empty()) {
    if (!locales_.empty()) detect();
    return;
  }
  MonoTime t = now();
  // The recognizer is made once and reused across renewals; choose replaces it with the winner's.
  if (!recognizer_) {
    recognizer_ = recognizers_ != nullptr ? recognizers_->make(locale_)
                                          : std::make_shared<UnavailableRecognizer>(locale_);
  }
  if (!recognizer_->isAvailable()) {
    recognitionUnavailable();
    retryAt_ = t + kRetryAfterFailure;
    return;
  }
  // On-device is preferred until a request fails at once, which sets allowServerRecognition_.
  bool onDevice = recognizer_->supportsOnDeviceRecognition() && !allowServerRecognition_;
  // The callback carries this number; any later ++generation_ makes its results stale.
  std::int64_t number = ++generation_;
  listening_ = t;
  sent_.clear();
  sentFrom_ = 0;
  sentFrames_ = 0;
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
  // How far the recogniser has heard, when it says. A flag and a count rather than a copied
  // std::optional, which GCC's optimiser takes for possibly uninitialised (an error in release
  // builds).
  const bool heardKnown = result != nullptr && result->heardFrames.has_value();
  const std::size_t heard = heardKnown ? *result->heardFrames : 0;

  // Results of the retired request update its text; a final or an error settles it and emits that
  // text once as a final line.
  if (number == retiring_) {
    if (!text.empty()) retiringText_ = text;
    if (final && heardKnown) replayRetiredTail(heard);
    if (final || error != nullptr) settleRetiring();
    return;
  }
  if (number != generation_) return;

  std::deque<OwnedAudioBuffer> unheard;
  if (heardKnown) {
    // On a final result, the audio after `heard` is carried into gap_; on a partial, only the
    // heard prefix is trimmed.
    if (final) {
      unheard = unheardPart(std::move(sent_), sentFrom_, heard);
      sent_.clear();
    } else {
      dropHeard(sent_, sentFrom_, heard);
    }
  }

  if (!text.empty()) {
    partial_ = text;
    reportedUnavailable_ = false;
    // Partials are held back while a retired request is pending, so none of the new request's text
    // shows before the retired request's final line.
    if (!final && error == nullptr && retiring_ == 0) emitLine(text, false);
  }
  if (!final && error == nullptr) return;

  MonoTime t = now();
  // Example: an error 1 s after listen with no text. If on-device, the next try may use the
  // server; otherwise "speech-unavailable" is reported once. The retry follows after 2 s instead
  // of 0.5 s.
  bool failedAtOnce = error != nullptr && partial_.empty() && t - listening_ < kFailedAtOnceWithin;
  if (failedAtOnce) {
    if (onDevice) {
      allowServerRecognition_ = true;
    } else {
      recognitionUnavailable();
    }
  }
  // The final text was stored in partial_ above, so endRequest emits it as the final line and
  // bumps the generation.
  endRequest();
  retryAt_ = t + (failedAtOnce ? kRetryAfterFailure : kRetryAfterEnd);
  // What the recognizer had not taken in yet comes before anything captured since.
  for (auto it = unheard.rbegin(); it != unheard.rend(); ++it) gap_.push_front(std::move(*it));
  if (stopping_) {
    // The last words may lie in that rest: decode it before settling (the 2-second fallback
    // of closeThen still bounds the wait).
    if (!gap_.empty()) {
      listen();
      if (request_) {
        flushGap(t);
        request_->endAudio();
        return;
      }
    }
    settled();
  }
}

// Rebuilds the current request as the retired request's unheard rest followed by the current
// request's own audio. sentFrom_ != 0 means the cap already dropped some of that audio.
void PDSource::replayRetiredTail(std::size_t heard) {
  std::deque<OwnedAudioBuffer> rest =
      unheardPart(std::move(retiringSent_), retiringSentFrom_, heard);
  retiringSent_.clear();
  // The retired request ended by itself before it took in all its audio. That rest came before
  // everything the current request was given, so the current request starts over with the rest
  // followed by its own audio (its words so far are decoded again). Without every copy of its
  // audio the order cannot be kept, and the rest is dropped.
  if (rest.empty() || !request_ || sentFrom_ != 0) return;
  std::deque<OwnedAudioBuffer> own = std::move(sent_);
  request_->cancel();
  request_.reset();
  // The bump drops any late results of the cancelled request; clearing partial_ keeps listen from
  // emitting those words as final, because the new request decodes them again.
  ++generation_;
  partial_.clear();
  listen();
  if (!request_) return;
  for (const OwnedAudioBuffer& b : rest) appendToRequest(b.view());
  for (const OwnedAudioBuffer& b : own) appendToRequest(b.view());
}

void PDSource::retire() {
  // Only one retired request exists at a time: a previous one is settled first.
  settleRetiring();
  if (!request_) return;
  retiring_ = generation_;
  retiringText_ = std::move(partial_);
  partial_.clear();
  retiringSent_ = std::move(sent_);
  retiringSentFrom_ = sentFrom_;
  sent_.clear();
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
  // Generation numbers are pre-incremented from zero, so 0 never names a request.
  if (retiring_ == 0) return;
  retiring_ = 0;
  retiringSent_.clear();
  if (!retiringText_.empty()) emitLine(retiringText_, true);
  retiringText_.clear();
}

void PDSource::endRequest() {
  if (request_) {
    settleRetiring();
    ++generation_;  // later results of the ended request are ignored
    request_->endAudio();
    request_.reset();
    // No tail is replayed for a request ended this way.
    sent_.clear();  // ended by us: the recognizer takes in all of it
  }
  if (!partial_.empty()) emitLine(partial_, true);
  partial_.clear();
}

void PDSource::recognitionUnavailable() {
  // Reported once until text arrives again, since onResult resets the flag.
  if (!reportedUnavailable_) emitMeetingEvent("error", "speech-unavailable");
  reportedUnavailable_ = true;
}

// --- Language detection ---------------------------------------------------------------------

void PDSource::detect() {
  // Only locales whose recognizer is available and works on-device take part. With two or more, a
  // pass runs. With none, the first locale is used. With exactly one, the first locale wins if its
  // recognizer is available (even server-only), otherwise the remaining candidate.
  std::int64_t pass = ++generation_;
  auto list = std::make_shared<Candidates>();
  for (const std::string& loc : locales_) {
    auto candidate = std::make_shared<PDCandidate>();
    candidate->locale = loc;
    candidate->recognizer = recognizers_ != nullptr ? recognizers_->make(loc)
                                                    : std::make_shared<UnavailableRecognizer>(loc);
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
  // Results from an older pass, a replaced list or an already finished candidate are ignored.
  if (pass != generation_ || list != candidates_ || candidate->done) return;
  MonoTime t = now();
  bool final = result != nullptr && result->isFinal;

  if (result != nullptr && !result->text.empty()) {
    candidate->text = result->text;
    if (!heardAt_) heardAt_ = t;
  }
  if (final) {
    double score = 0;
    // Example: segments (confidence 0.9, 1.0 s) and (0.5, 0.02 s) score 0.9 + 0.5 × 0.1 = 0.95.
    for (const RecognitionSegment& s : result->segments) {
      score += s.confidence * std::max(s.duration, kShortestSegment);
    }
    candidate->score = score;
  }
  if (!final && error == nullptr) return;
  candidate->done = true;

  // Early failure: the locale is dropped and locales_ narrows for the next pass. With fewer than
  // two left, again schedules a retry, and the next detect then picks a locale directly.
  if (!heardAt_ && t - passStart < kFailedAtOnceWithin) {
    // Failed early: this locale cannot take part.
    list->erase(std::remove(list->begin(), list->end(), candidate), list->end());
    if (!list->empty()) {
      locales_.clear();
      for (const auto& c : *list) locales_.push_back(c->locale);
    }
    if (list->size() < 2) again(t);
  } else if (!heardAt_) {
    // A candidate ended after the early window with no text heard anywhere, so the pass starts
    // over.
    again(t);
  } else {
    // The first candidate to end after text has been heard starts the decision; choose runs as
    // soon as every candidate has ended.
    if (!deciding_) decide(t);
    bool allDone = std::all_of(list->begin(), list->end(), [](const auto& c) { return c->done; });
    if (allDone) choose();
  }
}

// Ending the audio of unfinished candidates pushes them to deliver finals within the decision
// time; held_ collects audio from here on.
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
  // locale_ is still empty, so once the retry time passes, write calls listen, which runs detect
  // again.
  retryAt_ = t + kRetryAfterEnd;
}

void PDSource::choose() {
  std::shared_ptr<PDCandidate> best;
  for (const auto& c : *candidates_) {
    if (c->text.empty()) continue;
    // Strict `>` means ties keep the candidate listed first; candidates without text cannot win.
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
  // The winner's text covers the audio before the decision, and the held audio is replayed into
  // the new request.
  emitLine(best->text, true);

  listen();
  for (const OwnedAudioBuffer& b : held) appendToRequest(b.view());
}

// --- Ending ---------------------------------------------------------------------------------

void PDSource::finishSpeech() {
  // A detection pass is resolved too, so a pause or close still settles a locale when any
  // candidate has text.
  endRequest();
  if (candidates_) choose();
}

void PDSource::settled() {
  // closed_ makes settling happen once, whether it is reached through the last result or through
  // the fallback.
  if (closed_) return;
  closed_ = true;
  settleRetiring();
  finishSpeech();
  // The block is moved out before it is called, so it runs at most once.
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
  // Audio waiting for a next request is decoded before closing, instead of being dropped.
  if (!request_ && !candidates_ && !gap_.empty()) {
    // Stopped while waiting for the next request: the audio kept for it is decoded first.
    listen();
    if (request_) flushGap(now());
  }
  if (!request_) {
    settled();
    return;
  }
  stopping_ = true;
  request_->endAudio();
  // The fallback holds the source alive and settles it after 2 s if the final result never comes.
  queue_->postAfter(kFallback, [self = shared_from_this()] {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->settled();
  });
}

}  // namespace pindral::meeting
