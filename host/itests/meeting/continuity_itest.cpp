// Phrases that follow each other closely, through a transcription source on the real recogniser:
// every phrase keeps its first words, whatever the pause before it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/meeting/meeting.h"
#include "core/meeting/source.h"
#include "itests/meeting/clips.h"
#include "itests/meeting/thread_queue.h"
#include "linux/meeting/sphinx_recognizer.h"

namespace pindral {
namespace {

using namespace std::chrono_literals;

struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> finals;
  bool settled = false;
};

// Positions in `heard` at which each phrase's opening words are found, in order: a phrase counts
// as kept when one of its first three reference words comes after the previous phrase's find.
int phrasesWithTheirStart(const std::vector<std::string>& heard,
                          const std::vector<std::vector<std::string>>& phrases) {
  int kept = 0;
  std::size_t from = 0;
  for (const auto& phrase : phrases) {
    for (std::size_t w = 0; w < 3 && w < phrase.size(); ++w) {
      auto it =
          std::find(heard.begin() + static_cast<std::ptrdiff_t>(from), heard.end(), phrase[w]);
      if (it != heard.end()) {
        ++kept;
        from = static_cast<std::size_t>(it - heard.begin()) + 1;
        break;
      }
    }
  }
  return kept;
}

TEST(SourceContinuity, PhrasesAFewTenthsOfASecondApartKeepTheirFirstWords) {
  const std::vector<std::string> clips = {
      "sense_and_sensibility_01_austen_64kb-0880", "sense_and_sensibility_01_austen_64kb-0890",
      "sense_and_sensibility_01_austen_64kb-0930", "sense_and_sensibility_01_austen_64kb-0870"};
  auto refs = itest::references();
  // The clips at 48 kHz, 0.3 s of silence between them, 1 s after the last.
  std::vector<float> stream;
  std::vector<std::vector<std::string>> phrases;
  for (const std::string& clip : clips) {
    int rate = 0;
    std::vector<float> speech =
        itest::trimSilence(itest::readWav(itest::clipPath(clip), rate), 16000);
    ASSERT_EQ(rate, 16000);
    for (float s : speech) stream.insert(stream.end(), 3, s);
    stream.insert(stream.end(), clip == clips.back() ? 48000 : 14400, 0.0f);
    phrases.push_back(itest::words(refs[clip]));
  }

  auto lines = std::make_shared<Lines>();
  meeting::Listen([lines](const std::string& kind, const std::string& value) {
    if (kind != "text" || value.rfind("me\t1\t", 0) != 0) return;
    std::lock_guard<std::mutex> lock(lines->mu);
    lines->finals.push_back(value.substr(5));
  });
  ThreadQueue queue;
  linux_backend::SphinxRecognizers recognizers;
  auto source = meeting::PDSource::create(
      meeting::SourceEnv{nullptr, &queue, &recognizers, nullptr}, "me", {"en-US"});
  // Twice as fast as a microphone delivers, in its 4096-frame buffers.
  for (std::size_t f = 0; f < stream.size(); f += 4096) {
    std::size_t n = std::min<std::size_t>(4096, stream.size() - f);
    source->write(AudioBuffer{{48000, 1}, stream.data() + f, n});
    std::this_thread::sleep_for(std::chrono::microseconds(4096LL * 1000000 / 48000 / 2));
  }
  source->closeThen([lines] {
    std::lock_guard<std::mutex> lock(lines->mu);
    lines->settled = true;
    lines->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(lines->mu);
  ASSERT_TRUE(lines->cv.wait_for(lock, 30s, [&] { return lines->settled; }));
  std::string text;
  for (const std::string& l : lines->finals) text += (text.empty() ? "" : " ") + l;
  lock.unlock();
  meeting::Listen(nullptr);

  std::string reference;
  for (const std::string& clip : clips) reference += refs[clip] + " ";
  double wer = itest::wordErrorRate(reference, text);
  std::printf("heard: \"%s\" (WER %.2f)\n", text.c_str(), wer);
  EXPECT_EQ(phrasesWithTheirStart(itest::words(text), phrases), static_cast<int>(clips.size()));
  EXPECT_LT(wer, 0.5);
}

}  // namespace
}  // namespace pindral
