/*
 * Wraps each platform recognizer from the wrapped factory in a WatchedRecognizer, whose requests
 * are WatchedRequests sitting between the platform request and the caller's handler. A request's
 * state (words heard, finished, pending timer) is touched by the platform's result thread, the
 * main queue's timer and the callers of append, endAudio and cancel, so it is kept under one
 * mutex, and the handler and the platform calls run outside it. Once done_ is set, later results,
 * audio and timer firings are dropped.
 */
#include "core/dictation/recognizers.h"

#include <optional>
#include <utility>

#include "core/dictation/engine.h"

namespace pindral::dictation {
namespace {

// One request: forwards everything to the platform's request and watches for words.
class WatchedRequest final : public RecognitionRequest,
                             public std::enable_shared_from_this<WatchedRequest> {
 public:
  WatchedRequest(MainQueue& queue, RecognitionHandler handler)
      : queue_(queue), handler_(std::move(handler)) {}

  void attach(std::shared_ptr<RecognitionRequest> inner, Duration limit) {
    // The timer holds only a weak pointer, so a limit that passes after the request was released
    // does nothing.
    std::weak_ptr<WatchedRequest> weak = weak_from_this();
    std::lock_guard<std::mutex> lock(mu_);
    inner_ = std::move(inner);
    timer_ = queue_.postAfter(limit, [weak] {
      if (auto self = weak.lock()) self->noSpeechYet();
    });
  }

  void append(const AudioBuffer& buffer) override {
    if (auto inner = current()) inner->append(buffer);
  }
  void endAudio() override {
    if (auto inner = current()) inner->endAudio();
  }
  void cancel() override {
    std::shared_ptr<RecognitionRequest> inner;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Setting done_ first makes any result that reaches handle after this point return early.
      done_ = true;
      inner = inner_;
    }
    stopTimer();
    if (inner) inner->cancel();
  }

  // The platform's results, on the recognizer's thread.
  void handle(const RecognitionResult* r, const Error* error) {
    bool final = error != nullptr || (r != nullptr && r->isFinal);
    bool silent = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return;
      if (r != nullptr && !r->text.empty()) heard_ = true;
      // A partial result before any words, such as an empty first hypothesis, is not passed on;
      // heard_ is never cleared once a result had text.
      if (!final && !heard_) return;  // nothing to show yet
      if (final) {
        done_ = true;
        // A final result with no words in the whole request becomes the no-speech error: an empty
        // final with no earlier words reaches the handler as kNoSpeechDetected.
        silent = error == nullptr && !heard_;
      }
    }
    if (final) stopTimer();
    if (silent) {
      Error e(kNoSpeechDetected);
      handler_(nullptr, &e);
      return;
    }
    handler_(r, error);
  }

 private:
  std::shared_ptr<RecognitionRequest> current() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_ ? nullptr : inner_;
  }

  void stopTimer() {
    std::optional<TimerId> timer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Taking the id under the lock lets only one of cancel, handle or the timer itself act on
      // it; the queue is called after unlocking.
      timer = std::exchange(timer_, std::nullopt);
    }
    if (timer) queue_.cancel(*timer);
  }

  // Main queue: the limit passed.
  void noSpeechYet() {
    std::shared_ptr<RecognitionRequest> inner;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The timer has fired, so its id is forgotten rather than cancelled.
      timer_.reset();
      if (done_ || heard_) return;
      done_ = true;
      inner = inner_;
    }
    if (inner) inner->cancel();
    Error e(kNoSpeechDetected);
    handler_(nullptr, &e);
  }

  MainQueue& queue_;
  RecognitionHandler handler_;
  std::mutex mu_;
  std::shared_ptr<RecognitionRequest> inner_;
  std::optional<TimerId> timer_;
  bool heard_ = false;
  bool done_ = false;
};

class WatchedRecognizer final : public SpeechRecognizer {
 public:
  WatchedRecognizer(std::shared_ptr<SpeechRecognizer> platform, MainQueue& queue, Duration limit)
      : platform_(std::move(platform)), queue_(queue), limit_(limit) {}
  std::string locale() const override { return platform_->locale(); }
  bool isAvailable() const override { return platform_->isAvailable(); }
  bool supportsOnDeviceRecognition() const override {
    return platform_->supportsOnDeviceRecognition();
  }
  std::shared_ptr<RecognitionRequest> start(const RecognitionOptions& options,
                                            RecognitionHandler handler) override {
    auto watched = std::make_shared<WatchedRequest>(queue_, std::move(handler));
    std::weak_ptr<WatchedRequest> weak = watched;
    // The platform's handler holds only a weak pointer; once the caller drops the returned
    // request, later platform results are ignored.
    auto inner = platform_->start(options, [weak](const RecognitionResult* r, const Error* e) {
      if (auto w = weak.lock()) w->handle(r, e);
    });
    // When the platform refuses to start, the wrapper is discarded before attach, so no timer is
    // posted.
    if (!inner) return nullptr;
    watched->attach(std::move(inner), limit_);
    return watched;
  }

 private:
  std::shared_ptr<SpeechRecognizer> platform_;
  MainQueue& queue_;
  Duration limit_;
};

}  // namespace

std::shared_ptr<SpeechRecognizer> DictationRecognizers::make(const std::string& locale) {
  std::shared_ptr<SpeechRecognizer> platform;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reuse needs an exact locale match: with "en-US" kept, a request for "en-GB" makes a new
    // platform recognizer.
    if (kept_ && kept_->locale() == locale) {
      platform = kept_;
    } else {
      platform = platform_.make(locale);
      // A locale nobody serves does not push out the recognizer that is kept warm.
      if (platform && platform->isAvailable()) kept_ = platform;
    }
  }
  if (!platform) return nullptr;
  MainQueue& queue = queue_ != nullptr ? *queue_ : mainQueue();
  // Each call gets a new wrapper, so the platform recognizer is shared but every request watches
  // for words on its own.
  return std::make_shared<WatchedRecognizer>(std::move(platform), queue, noSpeechLimit_);
}

}  // namespace pindral::dictation
