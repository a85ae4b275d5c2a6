#include "core/export/export.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/app/app.h"
#include "core/app/hooks.h"
#include "core/app/registry.h"
#include "core/export/base64.h"
#include "core/export/confined_dir.h"
#include "core/export/flush_pool.h"
#include "core/export/fs_util.h"

namespace pindral {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr int kNameAttempts = 10'000;

// Flushing is what takes time: every flush waits for the disk. Several flushes in flight let
// the file system batch them into fewer journal commits, while one thread keeps writing.
constexpr unsigned kFlushThreads = 16;
constexpr std::size_t kFlushQueue = 256;

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Writes every entry beneath `root`, handing each written file to `pool` to be flushed.
// Returns the first failure of the writer itself; the pool keeps its own.
Status writeEntries(ConfinedDir& root, const std::vector<ExportEntry>& entries, FlushPool& pool,
                    std::vector<std::string>& createdDirs) {
  std::string decoded;
  for (const ExportEntry& e : entries) {
    if (pool.failed()) return okStatus();  // the pool reports its failure
    if (e.directory) {
      if (Status s = root.makeDirs(e.path, kFolderMode, &createdDirs); !s) return s;
      continue;
    }
    Result<UniqueFd> fd = root.createFile(e.path, kFileMode, kFolderMode, &createdDirs);
    if (!fd) return fd.error();
    std::string_view bytes = e.contents;
    if (!e.base64.empty()) {
      // Validation has passed, so this cannot fail; the check keeps a broken list from
      // being written as an empty file all the same.
      if (!decodeBase64Strict(e.base64, decoded)) return Error("invalid attachment encoding");
      bytes = decoded;
    }
    if (Status s = writeAll(fd->get(), bytes, e.path); !s) return s;
    pool.submit(std::move(*fd), e.path);
  }
  return okStatus();
}

// Makes "Pindral-export-<n>" inside `destFd`, drawing another number while the name is taken.
Result<std::string> makeExportFolder(int destFd, const std::string& destination) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = kExportFolderPrefix + std::to_string(randomNameNumber());
    if (::mkdirat(destFd, name.c_str(), kFolderMode) == 0) return name;
    if (errno != EEXIST) return fsError("mkdir", joinPath(destination, name), errno);
  }
  return fsError("mkdir", joinPath(destination, kExportFolderPrefix), EEXIST);
}

// Benchmark timing of an export's phases, for tests/bench/export_bench.mjs. Only when the
// environment variable PINDRAL_BENCH_EXPORT_TIMINGS names a file does the host append one line
// per phase to it ("pindral-bench export <phase> <seconds>"); otherwise it does nothing.
class PhaseTimer {
 public:
  PhaseTimer() : start_(std::chrono::steady_clock::now()) {}
  // Records the time since construction or the previous lap, and starts the next phase.
  void lap(const char* phase) {
    const char* file = outputFile();
    if (file == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (std::FILE* out = std::fopen(file, "a")) {
      std::fprintf(out, "pindral-bench export %s %.3f\n", phase,
                   std::chrono::duration<double>(now - start_).count());
      std::fclose(out);
    }
    start_ = std::chrono::steady_clock::now();
  }

 private:
  static const char* outputFile() {
    static const char* file = std::getenv("PINDRAL_BENCH_EXPORT_TIMINGS");
    return file != nullptr && *file != '\0' ? file : nullptr;
  }
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

Result<std::string> writeWorkspaceExport(const std::string& destination,
                                         const std::vector<ExportEntry>& entries,
                                         const ExportWriteHooks& hooks) {
  if (Status s = validateExport(entries); !s) return s.error();

  UniqueFd destFd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!destFd.valid()) return fsError("open", destination, errno);
  Result<std::string> name = makeExportFolder(destFd.get(), destination);
  if (!name) return name.error();
  const std::string folder = joinPath(destination, *name);

  // From here on every failure removes the export folder again.
  UniqueFd rootFd(
      ::openat(destFd.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootFd.valid()) {
    const int err = errno;
    ::unlinkat(destFd.get(), name->c_str(), AT_REMOVEDIR);
    return fsError("open", folder, err);
  }
  ConfinedDir root(std::move(rootFd));
  if (hooks.folderMade) hooks.folderMade(folder);

  Status status;
  {
    const unsigned threads =
        std::max(1u, std::min(kFlushThreads, static_cast<unsigned>(entries.size())));
    FlushPool pool(threads, kFlushQueue);
    std::vector<std::string> createdDirs;
    status = writeEntries(root, entries, pool, createdDirs);
    if (status) {
      // New names live in their folders: flush every folder we made, the export folder and
      // the destination, so the whole tree survives a crash, not only the files' contents.
      for (const std::string& dir : createdDirs) {
        if (pool.failed()) break;
        Result<UniqueFd> fd = root.openDir(dir);
        if (!fd) {
          status = fd.error();
          break;
        }
        pool.submit(std::move(*fd), dir, /*directory=*/true);
      }
    }
    if (status && !pool.failed()) {
      if (Result<UniqueFd> fd = root.openDir(""); fd) {
        pool.submit(std::move(*fd), folder, /*directory=*/true);
      } else {
        status = fd.error();
      }
      if (status) {
        UniqueFd dest(::dup(destFd.get()));
        if (dest.valid()) {
          pool.submit(std::move(dest), destination, /*directory=*/true);
        } else {
          status = fsError("open", destination, errno);
        }
      }
    }
    Status flushed = pool.finish();
    if (status && !flushed) status = flushed;
  }
  if (status) return folder;

  // Leave nothing behind. The removal goes through the confined root too, so a link planted
  // inside is removed as a link and never followed.
  (void)root.removeContents();
  ::unlinkat(destFd.get(), name->c_str(), AT_REMOVEDIR);
  return status.error();
}

Result<std::string> App::ExportWorkspace(std::vector<ExportEntry> entries) {
  PhaseTimer timer;
  if (Status s = validateExport(entries); !s) return s.error();
  timer.lap("validate");
  Result<std::string> destination = pickFolder(kExportDialogTitle);
  timer.lap("dialog");
  if (!destination) return destination.error();
  if (destination->empty()) return std::string();
  Result<std::string> folder = writeWorkspaceExport(*destination, entries);
  timer.lap("write");  // validates once more, then writes and flushes everything
  if (!folder) return Error::wrap(kExportFailedPrefix, folder.error());
  return folder;
}

namespace {

const BindingRegistration kRegistration([](Bindings& b, App& app) {
  b.declare("ExportWorkspace", {{"list of ExportEntry"}, "text, or error"});
  // Decodes the (possibly very large) entry list itself, straight from the call's JSON text.
  b.addRaw("ExportWorkspace", [&app](const Caller&, std::string_view argsJson) -> Result<Json> {
    PhaseTimer timer;
    Result<std::vector<ExportEntry>> entries = decodeExportArguments(argsJson);
    timer.lap("decode");
    if (!entries) return entries.error();
    Result<std::string> folder = app.ExportWorkspace(std::move(*entries));
    if (!folder) return folder.error();
    return Json(std::move(*folder));
  });
});

}  // namespace
}  // namespace pindral
