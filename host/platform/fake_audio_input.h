// A fake microphone input for unit tests of dictation: the test sets the format and whether the
// tap and the start succeed, feeds buffers into the running tap and interrupts the input.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/audio_input.h"

namespace pindral {

class FakeAudioInputs final : public AudioInputFactory {
 public:
  struct State {
    std::mutex mu;
    AudioFormat format{48000, 1};
    bool tapWorks = true;
    bool startWorks = true;
    int made = 0;
    int running = 0;  // inputs started and not stopped
    std::size_t tapFrames = 0;
    AudioSink sink;                     // the tap of the running input
    std::function<void()> interrupted;  // of the running input
  };

  std::unique_ptr<AudioInput> make() override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      ++state_->made;
    }
    return std::make_unique<Input>(state_);
  }

  void setFormat(AudioFormat f) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->format = f;
  }
  void setTapWorks(bool v) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->tapWorks = v;
  }
  void setStartWorks(bool v) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->startWorks = v;
  }
  int made() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->made;
  }
  int running() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->running;
  }
  std::size_t tapFrames() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->tapFrames;
  }

  // Feeds one buffer into the running input's tap, as its audio thread would; false when no
  // input is running with a tap.
  bool feed(std::size_t frames = 1024, float value = 0.25f) {
    AudioSink sink;
    AudioFormat format;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->running == 0) return false;
      sink = state_->sink;
      format = state_->format;
    }
    if (!sink) return false;
    std::vector<float> samples(frames * static_cast<std::size_t>(format.channels), value);
    sink(AudioBuffer{format, samples.data(), frames});
    return true;
  }
  // The running input stops by itself.
  void interrupt() {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      f = std::exchange(state_->interrupted, nullptr);
    }
    if (f) f();
  }

 private:
  class Input final : public AudioInput {
   public:
    explicit Input(std::shared_ptr<State> s) : s_(std::move(s)) {}
    ~Input() override { stop(); }
    AudioFormat inputFormat() override {
      std::lock_guard<std::mutex> lock(s_->mu);
      return s_->format;
    }
    Status installTap(std::size_t frames, AudioFormat, AudioSink sink) override {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (!s_->tapWorks) return Error("the tap could not be installed");
      s_->tapFrames = frames;
      s_->sink = std::move(sink);
      return okStatus();
    }
    void removeTap() override {
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->sink = nullptr;
    }
    Status start(std::function<void()> interrupted) override {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (!s_->startWorks) return Error("the input could not start");
      started_ = true;
      ++s_->running;
      s_->interrupted = std::move(interrupted);
      return okStatus();
    }
    void stop() override {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (!started_) return;
      started_ = false;
      --s_->running;
      s_->interrupted = nullptr;
    }

   private:
    std::shared_ptr<State> s_;
    bool started_ = false;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pindral
