// The LibriVox clips of Debian's pocketsphinx-testdata, their reference transcription, and a word
// error rate to compare recognised text with it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pindral::itest {

inline const std::string kClips = "/usr/share/pocketsphinx/test/data/librivox/";

inline std::string clipPath(const std::string& id) { return kClips + id + ".wav"; }

// The reference words of each clip, from the transcription file.
inline std::map<std::string, std::string> references() {
  std::map<std::string, std::string> out;
  std::ifstream in(kClips + "transcription");
  std::string line;
  while (std::getline(in, line)) {
    auto open = line.rfind('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string id = line.substr(open + 1, close - open - 1);
    std::string words = line.substr(0, open);
    for (const char* tag : {"<s>", "</s>"}) {
      for (auto p = words.find(tag); p != std::string::npos; p = words.find(tag)) {
        words.erase(p, std::string(tag).size());
      }
    }
    std::istringstream ws(words);
    std::string w, joined;
    while (ws >> w) joined += (joined.empty() ? "" : " ") + w;
    out[id] = joined;
  }
  return out;
}

// 16-bit mono PCM samples of a WAV file (the clips are 16 kHz mono).
inline std::vector<float> readWav(const std::string& path, int& rate) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  rate = 0;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    std::string id(bytes.data() + pos, 4);
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (id == "fmt ") std::memcpy(&rate, bytes.data() + pos + 12, 4);
    if (id == "data") {
      std::size_t n = std::min<std::size_t>(size, bytes.size() - pos - 8) / 2;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + pos + 8 + 2 * i, 2);
        out[i] = s / 32768.0f;
      }
      break;
    }
    pos += 8 + size + (size & 1);
  }
  return out;
}

// The clip without the silence before its first and after its last sound (10 ms frames whose
// level stays under -40 dBFS), so that the pause between two clips is exactly what a test puts.
inline std::vector<float> trimSilence(const std::vector<float>& samples, int rate) {
  const std::size_t frame = static_cast<std::size_t>(std::max(rate / 100, 1));
  auto loud = [&](std::size_t start) {
    double sum = 0;
    for (std::size_t i = start; i < start + frame && i < samples.size(); ++i) {
      sum += samples[i] * samples[i];
    }
    return sum / static_cast<double>(frame) > 1e-4;
  };
  std::size_t first = 0, last = samples.size();
  while (first + frame <= samples.size() && !loud(first)) first += frame;
  while (last >= first + frame && !loud(last - frame)) last -= frame;
  return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(first),
                            samples.begin() + static_cast<std::ptrdiff_t>(last));
}

// Writes 16-bit mono PCM samples as a WAV file.
inline bool writeWav(const std::string& path, const std::vector<float>& samples, int rate) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate * 2));
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (float f : samples) {
    auto v = static_cast<std::int16_t>(std::clamp(f, -1.0f, 1.0f) * 32767.0f);
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
  return static_cast<bool>(out);
}

inline std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) {
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
    out.push_back(w);
  }
  return out;
}

// Word error rate: edit distance between the word lists over the reference's length.
inline double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
  auto r = words(reference), h = words(hypothesis);
  std::vector<std::size_t> prev(h.size() + 1), cur(h.size() + 1);
  for (std::size_t j = 0; j <= h.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= r.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= h.size(); ++j) {
      cur[j] =
          std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  return r.empty() ? 0 : static_cast<double>(prev[h.size()]) / static_cast<double>(r.size());
}

}  // namespace pindral::itest
