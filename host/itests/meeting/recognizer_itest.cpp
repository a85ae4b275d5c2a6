// PocketSphinx on real speech: the LibriVox clips, fed as the microphone would deliver them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "itests/meeting/clips.h"
#include "linux/meeting/sphinx_recognizer.h"

namespace pindral::linux_backend {
namespace {

struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> partials;
  std::vector<RecognitionResult> finals;
  int errors = 0;
};

// The handler holds its own shared_ptr, so results that arrive on the recogniser's side after the
// test stops waiting still land in live memory. One call may carry a result, an error or both, and
// each is recorded separately under the lock before waking the waiter.
RecognitionHandler collect(std::shared_ptr<Collected> c) {
  return [c](const RecognitionResult* r, const Error* e) {
    std::lock_guard<std::mutex> lock(c->mu);
    if (e != nullptr) ++c->errors;
    if (r != nullptr && r->isFinal) c->finals.push_back(*r);
    if (r != nullptr && !r->isFinal) c->partials.push_back(r->text);
    c->cv.notify_all();
  };
}

// Feeds `samples` (16 kHz mono) in 4096-frame buffers, resampled by repetition to `rate` with
// `channels` identical channels, so the recognizer's own conversion is exercised.
void feed(RecognitionRequest& request, const std::vector<float>& samples, int factor,
          int channels) {
  // Each 16 kHz sample is repeated factor × channels times. With factor 3 and 2 channels, one
  // sample becomes six floats: three 48 kHz frames whose left and right are equal.
  std::vector<float> wide;
  for (float s : samples) {
    for (int i = 0; i < factor * channels; ++i) wide.push_back(s);
  }
  AudioFormat format{16000.0 * factor, channels};
  // Buffers count frames, not floats, so the pointer steps by f × channels; 4096 stereo frames
  // span 8192 floats. The last buffer takes the remainder, e.g. 10000 frames go as 4096, 4096 and
  // 1808.
  std::size_t frames = wide.size() / static_cast<std::size_t>(channels);
  for (std::size_t f = 0; f < frames; f += 4096) {
    std::size_t n = std::min<std::size_t>(4096, frames - f);
    request.append(AudioBuffer{format, wide.data() + f * channels, n});
  }
}

// Case and the separator in the tag are accepted, but only US English counts. en-GB, a suffix, the
// empty string and bytes that are no locale still get a recogniser from make, one that reports
// itself unavailable.
TEST(SphinxRecognizer, OnlyEnglishIsAvailable) {
  SphinxRecognizers factory;
  for (const char* l : {"en-US", "en_US", "EN-us"}) {
    auto r = factory.make(l);
    EXPECT_TRUE(r->isAvailable()) << l;
    EXPECT_TRUE(r->supportsOnDeviceRecognition()) << l;
  }
  for (const char* l : {"de-DE", "ko-KR", "en-GB", "", "en-US-x", "\xff\xfe not a locale"}) {
    auto r = factory.make(l);
    EXPECT_FALSE(r->isAvailable()) << l;
    EXPECT_FALSE(r->supportsOnDeviceRecognition()) << l;
  }
}

// Any further model installed in the model folder is picked up by its locale; identifiers that
// are not a plain locale never reach the file system.
TEST(SphinxRecognizer, PicksUpEveryModelInTheFolderByItsLocale) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and remove_all first clears what an aborted run left
  // behind.
  fs::path dir = fs::temp_directory_path() / ("pindral-models-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path english = kSphinxModelFolder + std::string("/en-us");
  // Each fake model links the installed English files under the names looked up: an acoustic
  // folder, a phone model, a language model named after its folder, and a dictionary.
  for (const char* tag : {"de-de", "fr"}) {
    fs::create_directories(dir / tag);
    fs::create_directory_symlink(english / "en-us", dir / tag / "acoustic");
    fs::create_symlink(english / "en-us-phone.lm.bin", dir / tag / "phone.lm.bin");
    fs::create_symlink(english / "en-us.lm.bin", dir / tag / (std::string(tag) + ".lm.bin"));
    fs::create_symlink(english / "cmudict-en-us.dict", dir / tag / "words.dict");
  }
  // A folder with only a dictionary must be neither available nor listed.
  fs::create_directories(dir / "es-es");  // incomplete: no model
  fs::create_symlink(english / "cmudict-en-us.dict", dir / "es-es" / "words.dict");

  SphinxRecognizers factory(SphinxRecognizers::ModelFolder{dir.string()});
  for (const char* l : {"de-DE", "de_de", "fr-FR", "fr-CA", "fr"}) {
    EXPECT_TRUE(factory.make(l)->isAvailable()) << l;
  }
  // en-US is not in this folder, and tags carrying path pieces, a newline, a single letter or
  // nothing must all come back unavailable.
  for (const char* l : {"en-US", "es-ES", "de-AT", "../de-de", "de-DE/..", "de-DE\n", "d", ""}) {
    EXPECT_FALSE(factory.make(l)->isAvailable()) << l;
  }
  // Both phone.lm.bin and de-de.lm.bin end in .lm.bin, so the lookup has to choose the one named
  // after the folder.
  std::optional<SphinxModel> de = findSphinxModel("de-DE", dir.string());
  ASSERT_TRUE(de);
  EXPECT_EQ(de->languageModel, (dir / "de-de" / "de-de.lm.bin").string());  // not the phone model
  // Only the two complete folders are listed; without an argument the default folder holds English
  // alone.
  EXPECT_EQ(SphinxRecognizers::installedLocales(dir.string()),
            (std::vector<std::string>{"de-de", "fr"}));
  EXPECT_EQ(SphinxRecognizers::installedLocales(), std::vector<std::string>{"en-us"});
  fs::remove_all(dir);
}

TEST(SphinxRecognizer, RecognisesClipsWithPartialsSegmentsAndOneDecoder) {
  auto refs = itest::references();
  SphinxRecognizers factory;
  auto recognizer = factory.make("en-US");
  // One recogniser serves the three requests in turn; the middle case arrives as 48 kHz stereo and
  // must be converted down.
  struct Case {
    std::string clip;
    int factor;
    int channels;
  } cases[] = {{"sense_and_sensibility_01_austen_64kb-0880", 1, 1},
               {"sense_and_sensibility_01_austen_64kb-0930", 3, 2},  // 48 kHz stereo
               {"sense_and_sensibility_01_austen_64kb-0890", 1, 1}};
  // Multiplying each clip's rate by its reference length turns it back into an error count, so the
  // overall ratio weights clips by length: 0.2 over 10 words and 0.4 over 30 give 14 / 40 = 0.35.
  double errors = 0, words = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    int rate = 0;
    std::vector<float> samples = itest::readWav(itest::clipPath(c.clip), rate);
    ASSERT_EQ(rate, 16000);
    ASSERT_GT(samples.size(), 16000u);
    auto got = std::make_shared<Collected>();
    auto request = recognizer->start(RecognitionOptions{true, true}, collect(got));
    feed(*request, samples, c.factor, c.channels);
    request->endAudio();
    std::unique_lock<std::mutex> lock(got->mu);
    // The wait ends at the first final or error; finals already collected by then are joined,
    // since the handler cannot add more while the lock is held.
    ASSERT_TRUE(got->cv.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return !got->finals.empty() || got->errors > 0; }));
    ASSERT_EQ(got->errors, 0);
    // The detector may end the utterance at a pause before the audio ends: join the finals.
    std::string text;
    for (const auto& f : got->finals) text += (text.empty() ? "" : " ") + f.text;
    // Segment checks look at the first final only.
    const RecognitionResult& first = got->finals.front();
    EXPECT_FALSE(got->partials.empty());
    ASSERT_FALSE(first.segments.empty());
    for (const auto& s : first.segments) {
      EXPECT_GE(s.confidence, 0.0);
      EXPECT_LE(s.confidence, 1.0);
      EXPECT_GT(s.duration, 0.0);
      EXPECT_EQ(s.text.find('('), std::string::npos);
      EXPECT_NE(s.text, "<sil>");
    }
    double wer = itest::wordErrorRate(refs[c.clip], text);
    std::printf("clip %s: \"%s\" (WER %.2f)\n", c.clip.c_str(), text.c_str(), wer);
    EXPECT_LT(wer, 0.6) << text;
    errors += wer * itest::words(refs[c.clip]).size();
    words += itest::words(refs[c.clip]).size();
  }
  std::printf("recognizer word error rate over %g words: %.2f\n", words, errors / words);
  EXPECT_LT(errors / words, 0.5);
}

TEST(SphinxRecognizer, ACancelledRequestDeliversNothing) {
  SphinxRecognizers factory;
  auto recognizer = factory.make("en-US");
  int rate = 0;
  auto samples = itest::readWav(itest::clipPath("sense_and_sensibility_01_austen_64kb-0880"), rate);
  auto cancelled = std::make_shared<Collected>();
  auto request = recognizer->start(RecognitionOptions{true, true}, collect(cancelled));
  // The request is cancelled before any audio, yet feeding and ending it afterwards must still
  // deliver nothing to its handler.
  request->cancel();
  feed(*request, samples, 1, 1);
  request->endAudio();
  // The next request on the same recognizer is decoded after the cancelled one.
  auto next = std::make_shared<Collected>();
  // The first option is off here, and this request's handler must then see finals but no partials.
  auto second = recognizer->start(RecognitionOptions{false, true}, collect(next));
  feed(*second, samples, 1, 1);
  second->endAudio();
  std::unique_lock<std::mutex> lock(next->mu);
  ASSERT_TRUE(
      next->cv.wait_for(lock, std::chrono::seconds(60), [&] { return !next->finals.empty(); }));
  EXPECT_TRUE(next->partials.empty());  // partial results were not asked for
  // The cancelled request is checked only after the second one's final has come, since it is
  // decoded first.
  std::lock_guard<std::mutex> lock2(cancelled->mu);
  EXPECT_TRUE(cancelled->finals.empty());
  EXPECT_TRUE(cancelled->partials.empty());
}

}  // namespace
}  // namespace pindral::linux_backend
