// Workspace export at its largest: 210,000 entries and about 110 MiB of payload, sent as JSON
// text through the bindings table the way the page sends it, written to a real folder.
// Prints the time of each phase and the peak resident memory; asserts nothing.
//
//   export_bench [destination-folder]   (default: a new folder under the system's temp folder)

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "core/base/base64.h"
#include "core/app/hooks.h"
#include "core/app/registry.h"
#include "core/export/export.h"
#include "core/export/export_flush.h"

namespace {

using namespace pindral;
using Steady = std::chrono::steady_clock;

double secondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Peak resident set size of the process in bytes, from /proc (VmHWM).
std::uint64_t peakRss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
std::uint64_t currentRss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
// Starts a new peak measurement from the current resident size.
void resetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void appendJsonString(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

// The largest export the host accepts, shaped like a real workspace: folders, many notes with
// links and line breaks, a large manifest and a few thousand attachments.
struct Workload {
  std::string json;
  std::uint64_t payload = 0;
  std::size_t entries = 0;
};

Workload makeWorkload() {
  // BENCH_SCALE (0 to 1, default 1) shrinks the workload, for a quick run that only shows the
  // benchmark still works; its figures then say nothing about the largest export.
  const char* scaleText = std::getenv("BENCH_SCALE");
  double scale = scaleText != nullptr ? std::atof(scaleText) : 1.0;
  if (!(scale > 0 && scale <= 1)) scale = 1.0;
  const int kFolders = std::max(1, static_cast<int>(2'000 * scale));
  const int kNotes = std::max(1, static_cast<int>(200'000 * scale));
  const int kAttachments = std::max(1, static_cast<int>(7'999 * scale));
  const std::uint64_t kTarget = static_cast<std::uint64_t>((kMaxExportBytes - 64 * 1024) * scale);

  Workload w;
  w.json.reserve(static_cast<std::size_t>((150u << 20) * scale));
  w.json += "[[";
  bool first = true;
  auto add = [&](const std::string& path, const std::string& contents, const std::string& b64,
                 bool directory) {
    if (!first) w.json += ',';
    first = false;
    w.json += '{';
    if (!b64.empty()) {
      w.json += "\"base64\":";
      w.json += '"';
      w.json += b64;
      w.json += "\",";
    }
    w.json += "\"path\":";
    appendJsonString(w.json, path);
    w.json += ",\"contents\":";
    appendJsonString(w.json, contents);
    w.json += directory ? ",\"directory\":true}" : ",\"directory\":false}";
    ++w.entries;
  };

  for (int f = 0; f < kFolders; ++f) {
    add("Folder " + std::to_string(f / 40) + "/Sub " + std::to_string(f), "", "", true);
  }
  const std::string noteBody =
      "# Title\n\nSome text with a [link](../Other%20note.md) and \"quotes\".\n"
      "- item one\n- item two\n\n"
      "A longer paragraph of ordinary prose that keeps going for a while to look like a real "
      "note in a real workspace.\n";
  std::string attachmentBytes(4'000, '\0');
  for (std::size_t i = 0; i < attachmentBytes.size(); ++i) {
    attachmentBytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
  }
  const std::string attachmentB64 = base64Encode(attachmentBytes);
  for (int n = 0; n < kNotes; ++n) {
    const int f = n % kFolders;
    add("Folder " + std::to_string(f / 40) + "/Sub " + std::to_string(f) + "/Note " +
            std::to_string(n) + ".md",
        noteBody, "", false);
    w.payload += noteBody.size();
  }
  for (int a = 0; a < kAttachments; ++a) {
    add("_attachments/file-" + std::to_string(a) + ".bin", "", attachmentB64, false);
    w.payload += attachmentBytes.size();
  }
  // The manifest takes up the rest of the budget.
  const std::size_t manifestSize = kTarget > w.payload ? kTarget - w.payload : 2;
  std::string manifest(manifestSize, ' ');
  manifest.front() = '{';
  manifest.back() = '}';
  add("_pindral-export.json", manifest, "", false);
  w.payload += manifest.size();
  w.json += "]]";
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string destination;
  if (argc > 1) {
    destination = argv[1];
  } else {
    std::string pattern = (fs::temp_directory_path() / "pindral-export-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    destination = pattern;
  }

  Steady::time_point t = Steady::now();
  Workload w = makeWorkload();
  // Give back what building the workload freed, so the resident size starts from the text.
  malloc_trim(0);
  std::printf("workload: %zu entries, payload %.1f MiB, JSON text %.1f MiB (built in %.2f s)\n",
              w.entries, mib(w.payload), mib(w.json.size()), secondsSince(t));

  {
    const int fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      std::printf("flush chosen for %s: %s\n", destination.c_str(),
                  chooseExportFlush(fd, w.entries)->name());
      ::close(fd);
    }
  }

  // The whole call as the page makes it: JSON text in, folder path out.
  App app;
  Bindings bindings;
  registerAllBindings(bindings, app);
  Hooks hooks;
  hooks.pickFolder = [&](const std::string&) -> Result<std::string> { return destination; };
  setHooks(hooks);
  resetPeakRss();
  const std::uint64_t before = currentRss();
  t = Steady::now();
  Result<Json> result = bindings.callText("ExportWorkspace", w.json, Caller{});
  const double total = secondsSince(t);
  const std::uint64_t peak = peakRss();
  if (!result) {
    std::printf("export failed: %s\n", result.error().message().c_str());
    return 1;
  }
  std::printf(
      "full export through the bindings: %.2f s (decode, validate twice, dialog, write, "
      "flush)\n",
      total);
  std::printf(
      "resident memory: %.1f MiB before the call (holding the JSON text), peak %.1f MiB "
      "= %.2f x payload; the call itself added %.1f MiB = %.2f x payload\n",
      mib(before), mib(peak), static_cast<double>(peak) / static_cast<double>(w.payload),
      mib(peak - before), static_cast<double>(peak - before) / static_cast<double>(w.payload));

  // Phases one by one.
  t = Steady::now();
  Result<std::vector<ExportEntry>> entries = decodeExportArguments(w.json);
  const double decodeSeconds = secondsSince(t);
  if (!entries) {
    std::printf("decode failed: %s\n", entries.error().message().c_str());
    return 1;
  }
  std::vector<double> validation;
  for (int i = 0; i < 5; ++i) {
    t = Steady::now();
    Status s = validateExport(*entries);
    validation.push_back(secondsSince(t));
    if (!s) {
      std::printf("validation failed: %s\n", s.error().message().c_str());
      return 1;
    }
  }
  std::sort(validation.begin(), validation.end());
  std::printf("decode JSON text into entries:   %.3f s\n", decodeSeconds);
  std::printf("validate 210,000 entries:        %.3f s (median of 5; best %.3f s)\n", validation[2],
              validation[0]);

  std::error_code ec;
  if (argc > 1) {
    fs::remove_all(result->get<std::string>(), ec);
  } else {
    fs::remove_all(destination, ec);
  }
  return 0;
}
