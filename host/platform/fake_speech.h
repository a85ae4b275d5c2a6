// A scripted recognizer for unit tests: every request is recorded, and the test delivers its
// results by hand (on the test thread, never inside a call from the code under test).
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech.h"

namespace pindral {

class FakeRequest final : public RecognitionRequest {
 public:
  FakeRequest(std::string locale, RecognitionOptions options, RecognitionHandler handler)
      : locale(std::move(locale)), options(options), handler_(std::move(handler)) {}

  void append(const AudioBuffer& buffer) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_ && !cancelled_) {
      ++buffers_;
      frames_ += buffer.frames;
      if (buffer.frames > 0 && buffer.samples != nullptr) {
        channels_ = static_cast<std::size_t>(buffer.format.channels);
        firstSamples_.push_back(buffer.samples[0]);
        samples_.insert(
            samples_.end(), buffer.samples,
            buffer.samples + buffer.frames * static_cast<std::size_t>(buffer.format.channels));
      }
    }
  }
  void endAudio() override {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  void cancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
  }

  // Delivers a partial or final result, or an error, as the recognizer's thread would.
  void partial(const std::string& text) { deliver(RecognitionResult{text, false, {}}, false); }
  void final(const std::string& text, std::vector<RecognitionSegment> segments = {}) {
    deliver(RecognitionResult{text, true, std::move(segments)}, false);
  }
  // A final result that ends the request after the recognizer took in only `heardFrames`
  // frames of its audio, as a recognizer does when it hears the utterance end.
  void finalHeard(const std::string& text, std::size_t heardFrames) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      heard_ = heardFrames;
    }
    RecognitionResult r{text, true, {}};
    r.heardFrames = heardFrames;
    deliver(std::move(r), false);
  }
  void fail() {
    Error e("recognition failed");
    handler_(nullptr, &e);
  }

  int buffers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return buffers_;
  }
  std::size_t frames() const {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  std::vector<float> firstSamples() const {
    std::lock_guard<std::mutex> lock(mu_);
    return firstSamples_;
  }
  // Every sample the request was given, in order.
  std::vector<float> samples() const {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
  }
  // The samples the request took in: all it was given, or as many frames as a final result of
  // finalHeard said.
  std::vector<float> takenIn() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!heard_) return samples_;
    std::size_t n = std::min(samples_.size(), *heard_ * channels_);
    return std::vector<float>(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  bool ended() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }
  bool cancelled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }

  const std::string locale;
  const RecognitionOptions options;

 private:
  void deliver(RecognitionResult r, bool) { handler_(&r, nullptr); }

  RecognitionHandler handler_;
  mutable std::mutex mu_;
  int buffers_ = 0;
  std::size_t frames_ = 0;
  std::vector<float> firstSamples_;
  std::vector<float> samples_;
  std::size_t channels_ = 1;
  std::optional<std::size_t> heard_;
  bool ended_ = false;
  bool cancelled_ = false;
};

// Locales are configured per test: available or not, with or without on-device support.
class FakeRecognizers final : public RecognizerFactory {
 public:
  struct Support {
    bool available = true;
    bool onDevice = true;
  };

  void set(const std::string& locale, Support support) {
    std::lock_guard<std::mutex> lock(mu_);
    support_[locale] = support;
  }

  std::shared_ptr<SpeechRecognizer> make(const std::string& locale) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++made_;
    auto it = support_.find(locale);
    Support s = it != support_.end() ? it->second : Support{false, false};
    return std::make_shared<Recognizer>(this, locale, s);
  }

  // Every request started so far, in order.
  std::vector<std::shared_ptr<FakeRequest>> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::shared_ptr<FakeRequest> last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.empty() ? nullptr : requests_.back();
  }
  std::shared_ptr<FakeRequest> lastFor(const std::string& locale) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
      if ((*it)->locale == locale) return *it;
    }
    return nullptr;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }
  int made() const {
    std::lock_guard<std::mutex> lock(mu_);
    return made_;
  }

 private:
  class Recognizer final : public SpeechRecognizer {
   public:
    Recognizer(FakeRecognizers* owner, std::string locale, Support s)
        : owner_(owner), locale_(std::move(locale)), support_(s) {}
    std::string locale() const override { return locale_; }
    bool isAvailable() const override { return support_.available; }
    bool supportsOnDeviceRecognition() const override { return support_.onDevice; }
    std::shared_ptr<RecognitionRequest> start(const RecognitionOptions& options,
                                              RecognitionHandler handler) override {
      auto r = std::make_shared<FakeRequest>(locale_, options, std::move(handler));
      std::lock_guard<std::mutex> lock(owner_->mu_);
      owner_->requests_.push_back(r);
      return r;
    }

   private:
    FakeRecognizers* owner_;
    std::string locale_;
    Support support_;
  };

  mutable std::mutex mu_;
  std::map<std::string, Support> support_;
  std::vector<std::shared_ptr<FakeRequest>> requests_;
  int made_ = 0;
};

}  // namespace pindral
