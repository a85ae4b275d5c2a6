// Dictation through the real bindings: the LibriVox clips of pocketsphinx-testdata played one
// after another into the virtual microphone, each followed by a pause, while a stand-in for the
// page chains sessions as voice typing does (a session that ends with the empty reason is
// followed at once by the next). Prints the delay from the end of each clip's speech to the
// final text that follows it, that is the "dictation-end" with the empty reason that a page
// receives after it (the text event just before it carries the final words).
//
// Run inside the PulseAudio fixture: tests/bench/dictation.sh (or
// scripts/itest/dictation.sh build/release/host/dictation_bench [rounds]).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "core/dictation/engine.h"
#include "core/dictation/recognizers.h"
#include "core/meeting/capture.h"
#include "core/shell/shell.h"
#include "itests/meeting/clips.h"
#include "itests/meeting/thread_queue.h"
#include "linux/dictation/pulse_input.h"
#include "linux/meeting/sphinx_recognizer.h"

namespace pindral {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when each "dictation-end" arrives and starts the next session after an empty one.
class ChainingPage final : public Shell {
 public:
  std::shared_ptr<Window> createWindow(const WindowOptions&) override { return nullptr; }
  std::shared_ptr<Window> currentWindow() override { return nullptr; }
  std::shared_ptr<Window> windowByName(const std::string&) override { return nullptr; }
  void requestQuit() override {}
  void emit(const std::string& event, const std::string& value) override {
    if (event != "dictation-end") return;
    {
      std::lock_guard<std::mutex> lock(mu);
      ends.emplace_back(Clock::now(), value);
    }
    cv.notify_all();
    if (value.empty() && chaining) app->StartDictation("en-US");
  }
  App* app = nullptr;
  std::atomic<bool> chaining{true};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Clock::time_point, std::string>> ends;
};

struct Clip {
  std::string path;
  double duration = 0;
  double speechEnd = 0;  // seconds from the start to the end of the last spoken word
};

// The end of the last 10 ms frame whose level is within 30 dB of the clip's loudest frame.
Clip loadClip(const std::string& id) {
  int rate = 0;
  std::vector<float> samples = itest::readWav(itest::clipPath(id), rate);
  Clip c{itest::clipPath(id), 0, 0};
  if (rate <= 0 || samples.empty()) return c;
  const std::size_t frame = static_cast<std::size_t>(rate / 100);
  std::vector<double> levels;
  for (std::size_t i = 0; i + frame <= samples.size(); i += frame) {
    double sum = 0;
    for (std::size_t j = i; j < i + frame; ++j) sum += samples[j] * samples[j];
    levels.push_back(sum / static_cast<double>(frame));
  }
  double peak = *std::max_element(levels.begin(), levels.end());
  std::size_t last = 0;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    if (levels[k] >= peak * 1e-3) last = k;
  }
  c.duration = static_cast<double>(samples.size()) / rate;
  c.speechEnd = static_cast<double>((last + 1) * frame) / rate;
  return c;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

int run(int rounds) {
  if (std::getenv("PULSE_SERVER") == nullptr) {
    std::fprintf(stderr, "run inside scripts/itest/dictation.sh (a private PulseAudio)\n");
    return 2;
  }
  std::vector<Clip> clips;
  for (const auto& [id, words] : itest::references()) clips.push_back(loadClip(id));

  ThreadQueue queue;
  setMainQueue(&queue);
  linux_backend::PulseAudioInputs inputs;
  linux_backend::SphinxRecognizers sphinx;
  dictation::DictationRecognizers recognizers(sphinx, &queue);
  meeting::GrantedPermissions permissions;
  dictation::setDictationEngine(
      std::make_shared<dictation::DictationEngine>(dictation::DictationEngine::Env{
          &queue, &inputs, &permissions, &recognizers, nullptr, nullptr}));
  App app;
  auto page = std::make_shared<ChainingPage>();
  page->app = &app;
  setShellHandle(page);

  app.StartDictation("en-US");
  std::this_thread::sleep_for(2s);  // the first session loads the speech model
  std::vector<double> delays;
  int missed = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const Clip& clip : clips) {
      std::string cmd = "paplay --device=micfeed '" + clip.path + "'";
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "error: %s failed\n", cmd.c_str());
        return 1;
      }
      Clock::time_point speechEnd =
          Clock::now() - std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(clip.duration - clip.speechEnd));
      // The pause after the sentence: the final text must come within it.
      std::unique_lock<std::mutex> lock(page->mu);
      bool got = page->cv.wait_for(lock, 2500ms, [&] {
        return std::any_of(page->ends.begin(), page->ends.end(),
                           [&](const auto& e) { return e.first > speechEnd && e.second.empty(); });
      });
      if (!got) {
        ++missed;
        continue;
      }
      for (const auto& e : page->ends) {
        if (e.first > speechEnd && e.second.empty()) {
          delays.push_back(std::chrono::duration<double>(e.first - speechEnd).count());
          break;
        }
      }
      lock.unlock();
      std::this_thread::sleep_for(500ms);
    }
  }
  page->chaining = false;
  app.StopDictation();
  std::printf("end of speech to final text: %zu utterances, %d missed\n", delays.size(), missed);
  std::printf("  median %.2f s, p90 %.2f s, max %.2f s (target p90 <= 1.0 s)\n",
              percentile(delays, 0.5), percentile(delays, 0.9), percentile(delays, 1.0));
  std::this_thread::sleep_for(200ms);
  setShellHandle(nullptr);
  dictation::setDictationEngine(nullptr);
  return 0;
}

}  // namespace
}  // namespace pindral

int main(int argc, char** argv) { return pindral::run(argc > 1 ? std::atoi(argv[1]) : 4); }
