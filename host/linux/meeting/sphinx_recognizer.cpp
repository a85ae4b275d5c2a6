#include "linux/meeting/sphinx_recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/logmath.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

namespace pindral::linux_backend {
namespace {

constexpr double kRate = 16000;
constexpr double kFramesPerSecond = 100;  // PocketSphinx's feature frame rate

bool isFiller(const std::string& word) {
  return word.empty() || word[0] == '<' || word[0] == '[' || word.rfind("++", 0) == 0;
}

// "was(2)" is the second pronunciation of "was".
std::string baseWord(std::string word) {
  if (!word.empty() && word.back() == ')') {
    std::size_t open = word.rfind('(');
    if (open != std::string::npos && open > 0) word.erase(open);
  }
  return word;
}

std::string cleanHypothesis(const char* hyp) {
  std::string out;
  if (hyp == nullptr) return out;
  std::string word;
  auto flush = [&] {
    if (!isFiller(word)) {
      if (!out.empty()) out += ' ';
      out += baseWord(word);
    }
    word.clear();
  };
  for (const char* p = hyp; *p != '\0'; ++p) {
    if (*p == ' ') {
      flush();
    } else {
      word += *p;
    }
  }
  flush();
  return out;
}

std::string modelKey(const SphinxModel& m) {
  return m.acousticModel + '\n' + m.languageModel + '\n' + m.dictionary;
}

// The cepstral mean the decoders of a model learnt last. A new decoder starts from it instead of
// the model's generic mean, so its first utterances are decoded as well as the later ones.
std::mutex g_meanMu;
std::map<std::string, std::vector<mfcc_t>>& carriedMeans() {
  static auto* means = new std::map<std::string, std::vector<mfcc_t>>();
  return *means;
}

struct RequestState {
  RecognitionOptions options;
  RecognitionHandler handler;
  std::atomic<bool> cancelled{false};
  bool audioEnded = false;  // guarded by the worker's queue lock
};

struct Command {
  enum Kind { kStart, kAudio, kEnd } kind;
  std::shared_ptr<RequestState> request;
  OwnedAudioBuffer audio;
};

// The decoder and the thread that owns it. Requests keep it alive; the last one to go stops it.
class Worker : public std::enable_shared_from_this<Worker> {
 public:
  explicit Worker(SphinxModel model) : model_(std::move(model)), key_(modelKey(model_)) {}
  const std::string& key() const { return key_; }
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // dropped by its own handler: it ends after this command
      } else {
        thread_.join();
      }
    }
    if (decoder_ != nullptr) ps_free(decoder_);
  }

  void push(Command c) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (c.kind == Command::kAudio && c.request->audioEnded) return;
      if (c.kind == Command::kEnd) {
        if (c.request->audioEnded) return;
        c.request->audioEnded = true;
      }
      if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
      }
      queue_.push_back(std::move(c));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      Command c;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        c = std::move(queue_.front());
        queue_.pop_front();
      }
      // A handler may drop the last owner of this worker. Keep it alive while the command runs;
      // when this thread turns out to have been the last owner, the worker is gone afterwards
      // and the thread must not touch it again.
      std::shared_ptr<Worker> keep = weak_from_this().lock();
      if (!keep) return;
      handle(c);
      c = Command{};
      std::weak_ptr<Worker> watch = keep;
      keep.reset();
      if (watch.expired()) return;
    }
  }

  bool load() {
    if (decoder_ != nullptr) return true;
    if (loadFailed_) return false;
    err_set_logfp(nullptr);
    cmd_ln_t* config =
        cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model_.acousticModel.c_str(), "-lm",
                    model_.languageModel.c_str(), "-dict", model_.dictionary.c_str(), "-fwdflat",
                    "no", "-logfn", "/dev/null", nullptr);
    if (config != nullptr) {
      decoder_ = ps_init(config);
      cmd_ln_free_r(config);  // the decoder keeps its own reference
    }
    loadFailed_ = decoder_ == nullptr;
    if (cmn_t* cmn = liveMean()) {
      std::lock_guard<std::mutex> lock(g_meanMu);
      auto it = carriedMeans().find(key_);
      if (it != carriedMeans().end() && static_cast<int>(it->second.size()) == cmn->veclen) {
        cmn_live_set(cmn, it->second.data());
      }
    }
    return decoder_ != nullptr;
  }

  void handle(Command& c) {
    const auto& req = c.request;
    switch (c.kind) {
      case Command::kStart: {
        abandonActive();
        if (!load()) {
          Error e("the speech model could not be loaded");
          deliver(req, nullptr, &e);
          return;
        }
        if (ps_start_stream(decoder_) < 0 || ps_start_utt(decoder_) < 0) {
          Error e("speech recognition could not start");
          deliver(req, nullptr, &e);
          return;
        }
        active_ = req;
        downmixer_ = Downmixer();
        inSpeech_ = false;
        lastHypothesis_.clear();
        hypothesisFrames_ = -1;
        heard_ = 0;
        return;
      }
      case Command::kAudio: {
        if (req != active_) return;
        if (req->cancelled) {
          abandonActive();
          return;
        }
        pcm_.clear();
        downmixer_.convert(c.audio.view(), pcm_);
        heard_ += c.audio.frames;
        if (pcm_.empty()) return;
        ps_process_raw(decoder_, pcm_.data(), pcm_.size(), FALSE, FALSE);
        // The hypothesis is a backtrace through the whole utterance so far (about a tenth of the
        // decoding work when taken after every buffer). It can only change when the search took
        // in new frames, which it does not while the voice-activity detector drops silence.
        int frames = ps_get_n_frames(decoder_);
        if (req->options.reportPartialResults && frames != hypothesisFrames_) {
          hypothesisFrames_ = frames;
          std::string hyp = cleanHypothesis(ps_get_hyp(decoder_, nullptr));
          if (!hyp.empty() && hyp != lastHypothesis_) {
            lastHypothesis_ = hyp;
            RecognitionResult r{hyp, false, {}};
            r.heardFrames = heard_;
            deliver(req, &r, nullptr);
          }
        }
        // The decoder never ends an utterance by itself: its voice-activity detector going
        // from speech to silence does.
        bool speaking = ps_get_in_speech(decoder_) != 0;
        if (inSpeech_ && !speaking) {
          finishActive();
        }
        inSpeech_ = speaking;
        return;
      }
      case Command::kEnd:
        if (req == active_) finishActive();
        return;
    }
  }

  cmn_t* liveMean() {
    feat_t* feat = decoder_ != nullptr ? ps_get_feat(decoder_) : nullptr;
    return feat != nullptr && feat->cmn_struct != nullptr && feat->cmn_struct->veclen > 0
               ? feat->cmn_struct
               : nullptr;
  }

  void finishActive() {
    std::shared_ptr<RequestState> req = std::move(active_);
    active_.reset();
    ps_end_utt(decoder_);
    if (cmn_t* cmn = liveMean()) {
      std::vector<mfcc_t> mean(static_cast<std::size_t>(cmn->veclen));
      cmn_live_get(cmn, mean.data());
      std::lock_guard<std::mutex> lock(g_meanMu);
      carriedMeans()[key_] = std::move(mean);
    }
    RecognitionResult r;
    r.isFinal = true;
    // Audio still queued behind this point is not decoded here: the caller hands it on.
    r.heardFrames = heard_;
    logmath_t* lmath = ps_get_logmath(decoder_);
    for (ps_seg_t* seg = ps_seg_iter(decoder_); seg != nullptr; seg = ps_seg_next(seg)) {
      std::string word = ps_seg_word(seg);
      if (isFiller(word)) continue;
      int sf = 0, ef = 0;
      ps_seg_frames(seg, &sf, &ef);
      int32 ascr = 0, lscr = 0, lback = 0;
      int32 prob = ps_seg_prob(seg, &ascr, &lscr, &lback);
      double confidence = std::clamp(logmath_exp(lmath, prob), 0.0, 1.0);
      RecognitionSegment s{baseWord(word), sf / kFramesPerSecond, (ef - sf + 1) / kFramesPerSecond,
                           confidence};
      if (!r.text.empty()) r.text += ' ';
      r.text += s.text;
      r.segments.push_back(std::move(s));
    }
    if (r.text.empty()) r.text = cleanHypothesis(ps_get_hyp(decoder_, nullptr));
    deliver(req, &r, nullptr);
  }

  void abandonActive() {
    if (!active_) return;
    active_.reset();
    ps_end_utt(decoder_);
  }

  void deliver(const std::shared_ptr<RequestState>& req, const RecognitionResult* r,
               const Error* e) {
    if (req->cancelled) return;
    req->handler(r, e);
  }

  const SphinxModel model_;
  const std::string key_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Command> queue_;
  bool stop_ = false;
  std::thread thread_;

  // Worker thread only.
  ps_decoder_t* decoder_ = nullptr;
  bool loadFailed_ = false;
  std::shared_ptr<RequestState> active_;
  Downmixer downmixer_;
  bool inSpeech_ = false;
  std::string lastHypothesis_;
  int hypothesisFrames_ = -1;  // frames searched when the last partial hypothesis was taken
  std::size_t heard_ = 0;      // frames of the active request's audio decoded so far
  std::vector<short> pcm_;
};

class SphinxRequest final : public RecognitionRequest {
 public:
  SphinxRequest(std::shared_ptr<Worker> worker, std::shared_ptr<RequestState> state)
      : worker_(std::move(worker)), state_(std::move(state)) {}
  void append(const AudioBuffer& buffer) override {
    if (buffer.frames == 0 || state_->cancelled) return;
    worker_->push(Command{Command::kAudio, state_, OwnedAudioBuffer::copyOf(buffer)});
  }
  void endAudio() override { worker_->push(Command{Command::kEnd, state_, {}}); }
  void cancel() override {
    state_->cancelled = true;
    worker_->push(Command{Command::kEnd, state_, {}});
  }

 private:
  std::shared_ptr<Worker> worker_;
  std::shared_ptr<RequestState> state_;
};

// Decoders outlive the recognizers that used them: a recognizer hands its worker back when it
// goes, and the next recognizer of the same model takes it, loaded (no second of loading) and
// with the cepstral mean it adapted to the microphone and room. At most two are kept per model
// (one per stream of a meeting), for the life of the process.
class IdleWorkers {
 public:
  static IdleWorkers& instance() {
    static auto* idle = new IdleWorkers();  // never destroyed: its threads may run at exit
    return *idle;
  }
  std::shared_ptr<Worker> take(const SphinxModel& model) {
    std::string key = modelKey(model);
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& list = idle_[key];
      if (!list.empty()) {
        std::shared_ptr<Worker> w = std::move(list.back());
        list.pop_back();
        return w;
      }
    }
    return std::make_shared<Worker>(model);
  }
  void giveBack(std::shared_ptr<Worker> worker) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& list = idle_[worker->key()];
    if (list.size() < kKeptPerModel) list.push_back(std::move(worker));
  }

 private:
  static constexpr std::size_t kKeptPerModel = 2;
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Worker>>> idle_;
};

class SphinxRecognizer final : public SpeechRecognizer {
 public:
  SphinxRecognizer(std::string locale, const SphinxModel& model)
      : locale_(std::move(locale)), worker_(IdleWorkers::instance().take(model)) {}
  ~SphinxRecognizer() override { IdleWorkers::instance().giveBack(std::move(worker_)); }
  std::string locale() const override { return locale_; }
  bool isAvailable() const override { return true; }
  bool supportsOnDeviceRecognition() const override { return true; }
  std::shared_ptr<RecognitionRequest> start(const RecognitionOptions& options,
                                            RecognitionHandler handler) override {
    auto state = std::make_shared<RequestState>();
    state->options = options;
    state->handler = std::move(handler);
    worker_->push(Command{Command::kStart, state, {}});
    return std::make_shared<SphinxRequest>(worker_, state);
  }

 private:
  std::string locale_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace

namespace {

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "en-US" or "en_us" gives "en-us"; anything else but a language (2 or 3 letters) and an
// optional region (2 letters) gives "".
std::string localeTag(const std::string& locale) {
  auto letters = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c) != 0; });
  };
  std::size_t sep = locale.find_first_of("-_");
  std::string language = locale.substr(0, sep);
  std::string region = sep == std::string::npos ? "" : locale.substr(sep + 1);
  if (language.size() < 2 || language.size() > 3 || !letters(language)) return "";
  if (sep != std::string::npos && (region.size() != 2 || !letters(region))) return "";
  return lowerCase(region.empty() ? language : language + "-" + region);
}

std::optional<SphinxModel> modelIn(const std::filesystem::path& dir, const std::string& tag) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  std::vector<std::filesystem::path> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  std::string acoustic, language, dictionary;
  for (const auto& p : entries) {
    std::string name = lowerCase(p.filename().string());
    if (std::filesystem::is_directory(p, ec)) {
      if (acoustic.empty() && std::filesystem::exists(p / "mdef", ec)) acoustic = p.string();
      continue;
    }
    bool lm = endsWith(name, ".lm.bin") || endsWith(name, ".lm") || endsWith(name, ".lm.dmp");
    if (lm && name.find("phone") == std::string::npos &&
        (language.empty() || name.rfind(tag + ".", 0) == 0)) {
      language = p.string();
    }
    if (endsWith(name, ".dict") && (dictionary.empty() || name.find(tag) != std::string::npos)) {
      dictionary = p.string();
    }
  }
  if (acoustic.empty() || language.empty() || dictionary.empty()) return std::nullopt;
  return SphinxModel{acoustic, language, dictionary};
}

}  // namespace

std::optional<SphinxModel> findSphinxModel(const std::string& locale, const std::string& folder) {
  std::string tag = localeTag(locale);
  if (tag.empty()) return std::nullopt;
  std::filesystem::path root(folder);
  if (auto m = modelIn(root / tag, tag)) return m;
  std::string language = tag.substr(0, tag.find('-'));
  if (language != tag) return modelIn(root / language, language);
  return std::nullopt;
}

std::vector<std::string> SphinxRecognizers::installedLocales(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string tag = e.path().filename().string();
    if (localeTag(tag) == tag && modelIn(e.path(), tag)) out.push_back(tag);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool SphinxRecognizers::servesLocale(const std::string& locale) {
  return findSphinxModel(locale).has_value();
}

std::shared_ptr<SpeechRecognizer> SphinxRecognizers::make(const std::string& locale) {
  if (model_) {
    if (localeTag(locale) != "en-us") return std::make_shared<UnavailableRecognizer>(locale);
    return std::make_shared<SphinxRecognizer>(locale, *model_);
  }
  std::optional<SphinxModel> model = findSphinxModel(locale, folder_);
  if (!model) return std::make_shared<UnavailableRecognizer>(locale);
  return std::make_shared<SphinxRecognizer>(locale, *model);
}

void Downmixer::convert(const AudioBuffer& in, std::vector<short>& out) {
  if (in.format.sampleRate <= 0 || in.format.channels <= 0 || in.samples == nullptr) return;
  if (!(in.format == format_)) {
    format_ = in.format;
    phase_ = 0;
    sum_ = 0;
  }
  const double ratio = in.format.sampleRate / kRate;  // input samples per output sample
  const int channels = in.format.channels;
  out.reserve(out.size() + static_cast<std::size_t>(in.frames / ratio) + 1);
  for (std::size_t f = 0; f < in.frames; ++f) {
    double x = 0;
    for (int ch = 0; ch < channels; ++ch) x += in.samples[f * channels + ch];
    x /= channels;
    double left = 1.0;
    while (left > 1e-12) {
      double take = std::min(left, ratio - phase_);
      sum_ += x * take;
      phase_ += take;
      left -= take;
      if (phase_ >= ratio - 1e-9) {
        double v = std::clamp(sum_ / ratio, -1.0, 1.0) * 32767.0;
        out.push_back(static_cast<short>(v));
        phase_ = 0;
        sum_ = 0;
      }
    }
  }
}

}  // namespace pindral::linux_backend
