// A fake capture device for unit tests: the test decides whether starting succeeds, feeds
// buffers into whichever sink is installed, and triggers configuration changes.
#pragma once

#include <mutex>
#include <vector>

#include "platform/audio.h"

namespace pindral {

class FakeAudioCapture final : public AudioCapture {
 public:
  Status startMicrophone(AudioSink sink) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++micStarts;
    mic_ = nullptr;
    if (!micWorks) return Error("no input device");
    mic_ = std::move(sink);
    return okStatus();
  }
  void stopMicrophone() override {
    std::lock_guard<std::mutex> lock(mu_);
    mic_ = nullptr;
  }
  Status startSystemAudio(AudioSink sink) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!systemWorks) return Error("no monitor");
    system_ = std::move(sink);
    return okStatus();
  }
  void stopSystemAudio() override {
    std::lock_guard<std::mutex> lock(mu_);
    system_ = nullptr;
  }
  void observeConfiguration(std::function<void()> observer) override {
    std::lock_guard<std::mutex> lock(mu_);
    observer_ = std::move(observer);
  }

  // Feeds one buffer of `frames` frames of `value` into the microphone or system stream; returns
  // false when that stream is not running.
  bool feedMic(std::size_t frames = 4096, float value = 0.5f, AudioFormat format = {48000, 1}) {
    return feed(mic_, frames, value, format);
  }
  bool feedSystem(std::size_t frames = 4096, float value = 0.5f, AudioFormat format = {48000, 2}) {
    return feed(system_, frames, value, format);
  }
  void changeConfiguration() {
    std::function<void()> o;
    {
      std::lock_guard<std::mutex> lock(mu_);
      o = observer_;
    }
    if (o) o();
  }
  bool micRunning() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<bool>(mic_);
  }
  bool systemRunning() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<bool>(system_);
  }
  bool observing() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<bool>(observer_);
  }

  bool micWorks = true;
  bool systemWorks = true;
  int micStarts = 0;

 private:
  bool feed(const AudioSink& slot, std::size_t frames, float value, AudioFormat format) {
    AudioSink sink;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sink = slot;
    }
    if (!sink) return false;
    std::vector<float> samples(frames * static_cast<std::size_t>(format.channels), value);
    sink(AudioBuffer{format, samples.data(), frames});
    return true;
  }

  mutable std::mutex mu_;
  AudioSink mic_;
  AudioSink system_;
  std::function<void()> observer_;
};

}  // namespace pindral
