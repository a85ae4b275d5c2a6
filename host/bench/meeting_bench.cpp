// Five minutes of a meeting recorded through the real bindings, with both streams fed by speech:
// the LibriVox clips of pocketsphinx-testdata played in a loop into the virtual microphone
// ("me") and into the speaker ("them"), with a pause after each clip as between sentences.
// Prints, per stream, the recogniser's CPU time over the audio it was given (its real-time
// factor), the word error rate of the final lines against what was said, the process's resident
// memory, and the delay from the end of each spoken clip to the final transcript line that
// follows it. For comparison it also decodes each clip whole, in one pass.
//
// Run inside the PulseAudio fixture: tests/bench/meeting.sh (or
// scripts/itest/meeting.sh build/release/host/meeting_bench [seconds] [pause in seconds]).
#include <pocketsphinx.h>
#include <pthread.h>
#include <sphinxbase/err.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app/app.h"
#include "core/app/registry.h"
#include "core/meeting/capture.h"
#include "core/meeting/meeting.h"
#include "core/shell/shell.h"
#include "itests/meeting/clips.h"
#include "itests/meeting/thread_queue.h"
#include "linux/meeting/pulse_capture.h"
#include "linux/meeting/sphinx_recognizer.h"

namespace pindral {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// --- Which stream a recogniser serves -------------------------------------------------------
// A source makes its recogniser and starts its requests inside the audio sink call that hands it
// a buffer, so the sink's stream name, set for the duration of that call, names the stream.
thread_local const char* tlStream = nullptr;

class TaggingCapture final : public AudioCapture {
 public:
  explicit TaggingCapture(AudioCapture& inner) : inner_(inner) {}
  Status startMicrophone(AudioSink sink) override {
    return inner_.startMicrophone(tag("me", std::move(sink)));
  }
  void stopMicrophone() override { inner_.stopMicrophone(); }
  Status startSystemAudio(AudioSink sink) override {
    return inner_.startSystemAudio(tag("them", std::move(sink)));
  }
  void stopSystemAudio() override { inner_.stopSystemAudio(); }
  void observeConfiguration(std::function<void()> observer) override {
    inner_.observeConfiguration(std::move(observer));
  }

 private:
  static AudioSink tag(const char* name, AudioSink sink) {
    return [name, sink = std::move(sink)](const AudioBuffer& b) {
      tlStream = name;
      sink(b);
      tlStream = nullptr;
    };
  }
  AudioCapture& inner_;
};

// --- The recogniser's CPU time and audio, per stream ----------------------------------------
struct StreamMeter {
  std::mutex mu;
  std::vector<clockid_t> clocks;   // the CPU clocks of the recogniser threads seen
  std::vector<pthread_t> threads;  // to tell a new thread from a known one
  double audioSeconds = 0;         // audio appended to the stream's requests
  int recognizers = 0;             // recognisers that ran a request

  // Runs on a recogniser thread (result handlers run there).
  void noteThread() {
    pthread_t self = pthread_self();
    std::lock_guard<std::mutex> lock(mu);
    for (pthread_t t : threads) {
      if (pthread_equal(t, self)) return;
    }
    clockid_t c;
    if (pthread_getcpuclockid(self, &c) != 0) return;
    threads.push_back(self);
    clocks.push_back(c);
  }
  double cpuSeconds() {
    std::lock_guard<std::mutex> lock(mu);
    double sum = 0;
    for (clockid_t c : clocks) {
      timespec ts{};
      if (clock_gettime(c, &ts) != 0) {
        std::fprintf(stderr, "warning: a recogniser thread ended before it was measured\n");
        continue;
      }
      sum += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    return sum;
  }
  double audio() {
    std::lock_guard<std::mutex> lock(mu);
    return audioSeconds;
  }
};

class MeasuredRequest final : public RecognitionRequest {
 public:
  MeasuredRequest(std::shared_ptr<RecognitionRequest> inner, StreamMeter& meter)
      : inner_(std::move(inner)), meter_(meter) {}
  void append(const AudioBuffer& buffer) override {
    if (buffer.format.sampleRate > 0) {
      std::lock_guard<std::mutex> lock(meter_.mu);
      meter_.audioSeconds += static_cast<double>(buffer.frames) / buffer.format.sampleRate;
    }
    inner_->append(buffer);
  }
  void endAudio() override { inner_->endAudio(); }
  void cancel() override { inner_->cancel(); }

 private:
  std::shared_ptr<RecognitionRequest> inner_;
  StreamMeter& meter_;
};

class MeasuredRecognizer final : public SpeechRecognizer {
 public:
  MeasuredRecognizer(std::shared_ptr<SpeechRecognizer> inner, StreamMeter& meter)
      : inner_(std::move(inner)), meter_(meter) {}
  std::string locale() const override { return inner_->locale(); }
  bool isAvailable() const override { return inner_->isAvailable(); }
  bool supportsOnDeviceRecognition() const override {
    return inner_->supportsOnDeviceRecognition();
  }
  std::shared_ptr<RecognitionRequest> start(const RecognitionOptions& options,
                                            RecognitionHandler handler) override {
    StreamMeter* meter = &meter_;
    if (!started_) {
      started_ = true;
      std::lock_guard<std::mutex> lock(meter_.mu);
      ++meter_.recognizers;
    }
    auto request = inner_->start(
        options, [meter, handler = std::move(handler)](const RecognitionResult* r, const Error* e) {
          meter->noteThread();
          handler(r, e);
        });
    if (!request) return nullptr;
    return std::make_shared<MeasuredRequest>(std::move(request), meter_);
  }

 private:
  std::shared_ptr<SpeechRecognizer> inner_;
  StreamMeter& meter_;
  bool started_ = false;  // start() runs under the source's lock
};

class MeasuredRecognizers final : public RecognizerFactory {
 public:
  MeasuredRecognizers(RecognizerFactory& inner, StreamMeter& me, StreamMeter& them)
      : inner_(inner), me_(me), them_(them) {}
  std::shared_ptr<SpeechRecognizer> make(const std::string& locale) override {
    std::string stream = tlStream != nullptr ? tlStream : "";
    if (stream != "me" && stream != "them") {
      std::fprintf(stderr, "error: a recogniser was made outside an audio buffer's delivery\n");
      std::exit(1);
    }
    StreamMeter& meter = stream == "me" ? me_ : them_;
    return std::make_shared<MeasuredRecognizer>(inner_.make(locale), meter);
  }

 private:
  RecognizerFactory& inner_;
  StreamMeter& me_;
  StreamMeter& them_;
};

// --- Final lines as a page receives them ----------------------------------------------------
class PageShell final : public Shell {
 public:
  std::shared_ptr<Window> createWindow(const WindowOptions&) override { return nullptr; }
  std::shared_ptr<Window> currentWindow() override { return nullptr; }
  std::shared_ptr<Window> windowByName(const std::string&) override { return nullptr; }
  // Runs on the meeting package's delivery thread, after the line was written to the transcript.
  void emit(const std::string& event, const std::string& value) override {
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mu);
    if (event == "meeting-text") {
      std::size_t a = value.find('\t');
      if (a != std::string::npos && value.compare(a, 3, "\t1\t") == 0) {
        finals[value.substr(0, a)].push_back(now);
        std::string& text = texts[value.substr(0, a)];
        text += (text.empty() ? "" : " ") + value.substr(a + 3);
      }
    }
    seen.push_back(event);
    cv.notify_all();
  }
  void requestQuit() override {}
  bool waitFor(const std::string& event, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout,
                       [&] { return std::find(seen.begin(), seen.end(), event) != seen.end(); });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::map<std::string, std::vector<Clock::time_point>> finals;
  std::map<std::string, std::string> texts;  // the final lines of each speaker, joined
};

// --- The speech fed to the streams ----------------------------------------------------------
struct Clip {
  std::string id;
  std::string path;
  double duration = 0;   // seconds
  double speechEnd = 0;  // seconds from the clip's start to the end of its last spoken word
};

// The end of the last 10 ms frame whose level is within 30 dB of the clip's loudest frame.
Clip loadClip(const std::string& id) {
  int rate = 0;
  std::vector<float> samples = itest::readWav(itest::clipPath(id), rate);
  Clip c{id, itest::clipPath(id), 0, 0};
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

// One utterance fed: which clip, and when its speech ended, as the sink played it.
struct Fed {
  Clock::time_point speechEnd;
  std::string id;
};

// The word error rate of each clip decoded whole, in one pass (cepstral mean of the whole
// utterance), with the recogniser's options: the best its final lines could be.
double wholeUtteranceErrorRate(const std::vector<Clip>& clips) {
  err_set_logfp(nullptr);
  linux_backend::SphinxModel m;
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", m.acousticModel.c_str(), "-lm",
                                 m.languageModel.c_str(), "-dict", m.dictionary.c_str(), "-fwdflat",
                                 "no", "-logfn", "/dev/null", nullptr);
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);
  if (ps == nullptr) return -1;
  auto refs = itest::references();
  double errors = 0, words = 0;
  for (const Clip& c : clips) {
    int rate = 0;
    std::vector<float> samples = itest::readWav(c.path, rate);
    std::vector<short> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
      pcm[i] = static_cast<short>(samples[i] * 32767);
    ps_start_utt(ps);
    ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, TRUE);
    ps_end_utt(ps);
    const char* hyp = ps_get_hyp(ps, nullptr);
    std::string text;
    for (const std::string& w : itest::words(hyp != nullptr ? hyp : "")) {
      if (w[0] == '<' || w[0] == '[') continue;
      text += (text.empty() ? "" : " ") + w.substr(0, w.find('('));
    }
    double n = static_cast<double>(itest::words(refs[c.id]).size());
    errors += itest::wordErrorRate(refs[c.id], text) * n;
    words += n;
  }
  ps_free(ps);
  return errors / words;
}

// Plays clips into `device` one after another, each followed by `pause` of silence, until
// `until`. paplay returns once the sound server has played the clip to its end, so the end of
// speech is that moment minus the clip's trailing silence.
std::vector<Fed> feed(const std::string& device, const std::vector<Clip>& clips, std::size_t first,
                      Clock::time_point until, std::chrono::milliseconds pause) {
  std::vector<Fed> out;
  for (std::size_t i = first; Clock::now() < until; ++i) {
    const Clip& clip = clips[i % clips.size()];
    std::string cmd = "paplay --device=" + device + " '" + clip.path + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "error: %s failed\n", cmd.c_str());
      std::exit(1);
    }
    auto played = Clock::now();
    out.push_back(Fed{played - std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(clip.duration - clip.speechEnd)),
                      clip.id});
    std::this_thread::sleep_for(pause);
  }
  return out;
}

struct Memory {
  double rssMiB = 0;
  double peakMiB = 0;
};

Memory memory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  Memory m;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rssMiB = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) m.peakMiB = std::atof(line.c_str() + 6) / 1024.0;
  }
  return m;
}

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank.
  std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// For each utterance, the first final line after its end; it belongs to that utterance when it
// arrives before the next utterance ended (otherwise the utterance's line was missed or merged).
std::vector<double> delays(const std::vector<Fed>& fed, const std::vector<Clock::time_point>& lines,
                           int& missed) {
  std::vector<double> out;
  missed = 0;
  for (std::size_t k = 0; k < fed.size(); ++k) {
    auto it = std::upper_bound(lines.begin(), lines.end(), fed[k].speechEnd);
    bool ok = it != lines.end() && (k + 1 == fed.size() || *it < fed[k + 1].speechEnd);
    if (ok) {
      out.push_back(secondsBetween(fed[k].speechEnd, *it));
    } else {
      ++missed;
    }
  }
  return out;
}

int run(double seconds, std::chrono::milliseconds pause) {
  if (std::getenv("PULSE_SERVER") == nullptr) {
    std::fprintf(stderr, "run inside scripts/itest/meeting.sh (a private PulseAudio)\n");
    return 2;
  }
  std::vector<Clip> clips;
  for (const char* id : {"0870", "0880", "0890", "0920", "0930"}) {
    clips.push_back(loadClip(std::string("sense_and_sensibility_01_austen_64kb-") + id));
    std::printf("clip %s: %.2f s, speech ends at %.2f s\n", id, clips.back().duration,
                clips.back().speechEnd);
  }

  ThreadQueue queue;
  setMainQueue(&queue);
  linux_backend::PulseCapture pulse;
  TaggingCapture audio(pulse);
  linux_backend::SphinxRecognizers sphinx;
  StreamMeter me, them;
  MeasuredRecognizers recognizers(sphinx, me, them);
  meeting::GrantedPermissions permissions;
  meeting::setCaptureEngine(std::make_shared<meeting::CaptureEngine>(
      meeting::CaptureEngine::Env{&queue, nullptr, &audio, &permissions, &recognizers}));
  auto page = std::make_shared<PageShell>();
  setShellHandle(page);
  App app;
  app.watchMeetings();
  Bindings bindings;
  registerAllBindings(bindings, app);

  Memory before = memory();
  double cpuBefore = processCpuSeconds();
  Result<Json> dir = bindings.call("StartMeeting", Json::array({"en-US"}), Caller{});
  if (!dir.ok()) {
    std::fprintf(stderr, "StartMeeting: %s\n", dir.error().message().c_str());
    return 1;
  }
  if (!page->waitFor("meeting-started", 20s)) {
    std::fprintf(stderr, "the recording did not start\n");
    return 1;
  }
  auto started = Clock::now();
  auto until =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  // Steady-state figures leave out the first 30 seconds (model loading, the first renewal).
  double meCpu30 = 0, themCpu30 = 0, meAudio30 = 0, themAudio30 = 0;
  std::thread sampler([&] {
    std::this_thread::sleep_until(started + 30s);
    meCpu30 = me.cpuSeconds();
    themCpu30 = them.cpuSeconds();
    meAudio30 = me.audio();
    themAudio30 = them.audio();
  });
  std::vector<Fed> themFed;
  // The other side starts 2 seconds later and with another clip, so the streams overlap in
  // varying ways as people talking over each other do.
  std::thread other([&] {
    std::this_thread::sleep_for(2s);
    themFed = feed("speaker", clips, 2, until, pause);
  });
  std::vector<Fed> meFed = feed("micfeed", clips, 0, until, pause);
  other.join();
  sampler.join();
  std::this_thread::sleep_for(3s);  // the last lines settle

  double meCpu = me.cpuSeconds(), themCpu = them.cpuSeconds();
  double meAudio = me.audio(), themAudio = them.audio();
  double wall = secondsBetween(started, Clock::now());
  double processCpu = processCpuSeconds() - cpuBefore;
  Memory after = memory();

  if (!bindings.call("StopMeeting", Json::array(), Caller{}).ok() ||
      !page->waitFor("meeting-finished", 30s)) {
    std::fprintf(stderr, "the recording did not finish\n");
    return 1;
  }
  std::map<std::string, std::vector<Clock::time_point>> finals;
  std::map<std::string, std::string> texts;
  {
    std::lock_guard<std::mutex> lock(page->mu);
    finals = page->finals;
    texts = page->texts;
  }
  if (!bindings.call("DiscardMeeting", Json::array(), Caller{}).ok()) {
    std::fprintf(stderr, "warning: the recording's folder could not be removed\n");
  }

  std::printf("\nrecording: %.1f s wall; audio given to the recognisers: me %.1f s, them %.1f s\n",
              wall, meAudio, themAudio);
  std::printf("recognisers that ran requests: me %d, them %d; their threads: me %zu, them %zu\n",
              me.recognizers, them.recognizers, me.clocks.size(), them.clocks.size());
  std::printf("real-time factor (recogniser thread CPU / audio), whole run:  me %.3f, them %.3f\n",
              meCpu / meAudio, themCpu / themAudio);
  // Audio handed on again (the rest of a request that ended by itself) counts twice above, so
  // the recogniser's CPU per second of the recording is the figure to compare.
  std::printf("recogniser CPU per second recorded, whole run:                me %.3f, them %.3f\n",
              meCpu / wall, themCpu / wall);
  std::printf("real-time factor after the first 30 s (model loaded):        me %.3f, them %.3f\n",
              (meCpu - meCpu30) / (meAudio - meAudio30),
              (themCpu - themCpu30) / (themAudio - themAudio30));
  std::printf("whole process CPU over the recording: %.1f s = %.3f of one core\n", processCpu,
              processCpu / wall);
  std::printf("resident memory: before %.1f MiB, at the end %.1f MiB, peak %.1f MiB\n",
              before.rssMiB, after.rssMiB, after.peakMiB);
  std::vector<double> all;
  for (const auto& [name, fed] :
       {std::pair<std::string, const std::vector<Fed>&>{"me", meFed},
        std::pair<std::string, const std::vector<Fed>&>{"them", themFed}}) {
    int missed = 0;
    std::vector<double> d = delays(fed, finals[name], missed);
    all.insert(all.end(), d.begin(), d.end());
    std::printf(
        "%s: %zu utterances, %zu final lines; end of speech to final line: median %.2f s, "
        "p90 %.2f s, max %.2f s; %d utterances without a line of their own\n",
        name.c_str(), fed.size(), finals[name].size(), percentile(d, 0.5), percentile(d, 0.9),
        d.empty() ? 0.0 : *std::max_element(d.begin(), d.end()), missed);
  }
  std::printf("both streams: end of speech to final line: median %.2f s, p90 %.2f s\n",
              percentile(all, 0.5), percentile(all, 0.9));
  auto refs = itest::references();
  double errors = 0, words = 0;
  for (const auto& [name, fed] :
       {std::pair<std::string, const std::vector<Fed>&>{"me", meFed},
        std::pair<std::string, const std::vector<Fed>&>{"them", themFed}}) {
    std::string said;
    for (const Fed& f : fed) said += refs[f.id] + " ";
    double wer = itest::wordErrorRate(said, texts[name]);
    double n = static_cast<double>(itest::words(said).size());
    errors += wer * n;
    words += n;
    std::printf("%s: word error rate of the final lines %.3f over %.0f words\n", name.c_str(), wer,
                n);
  }
  std::printf(
      "both streams: word error rate of the final lines %.3f; each clip decoded whole: %.3f\n",
      errors / words, wholeUtteranceErrorRate(clips));

  setShellHandle(nullptr);
  meeting::setCaptureEngine(nullptr);
  meeting::Listen(nullptr);
  return 0;
}

}  // namespace
}  // namespace pindral

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 300;
  double pause = argc > 2 ? std::atof(argv[2]) : 1.5;
  if (seconds <= 0 || pause < 0) {
    std::fprintf(stderr,
                 "usage: meeting_bench [seconds of speech, default 300] [pause after each clip in "
                 "seconds, default 1.5]\n");
    return 2;
  }
  return pindral::run(seconds, std::chrono::milliseconds(static_cast<long>(pause * 1000)));
}
