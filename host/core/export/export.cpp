#include "core/export/export.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/app/app.h"
#include "core/app/hooks.h"
#include "core/app/registry.h"
#include "core/export/base64.h"
#include "core/export/confined_dir.h"
#include "core/export/export_flush.h"
#include "core/export/fs_util.h"

namespace pindral {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr int kNameAttempts = 10'000;
// Numbered names tried for a pending-changes file before giving up.
constexpr int kPendingNumbers = 10'000;
constexpr const char* kPendingTempPrefix = ".pindral-pending-";

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Writes every entry beneath `root`, handing each written file to `flush`. Returns the first
// failure, the writer's own or one the flush reports.
Status writeEntries(ConfinedDir& root, const std::vector<ExportEntry>& entries, ExportFlush& flush,
                    std::vector<std::string>& createdDirs) {
  std::string decoded;
  for (const ExportEntry& e : entries) {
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
    if (Status s = flush.fileWritten(std::move(*fd), e.path); !s) return s;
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
// per phase to it ("pindral-bench export <phase> <seconds>"); otherwise it does nothing. The
// phases are decode, validate, dialog and write, and within write the final flush.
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
    std::unique_ptr<ExportFlush> flush = hooks.flush ? hooks.flush(root.fd(), entries.size())
                                                     : chooseExportFlush(root.fd(), entries.size());
    std::vector<std::string> createdDirs;
    status = writeEntries(root, entries, *flush, createdDirs);
    if (status) {
      PhaseTimer timer;
      status = flush->finish(ExportTree{root, folder, createdDirs, destFd.get(), destination});
      timer.lap("flush");  // part of the "write" phase
    }
  }  // the flush is done with every descriptor before anything is removed
  if (status) return folder;

  // Leave nothing behind. The removal goes through the confined root too, so a link planted
  // inside is removed as a link and never followed.
  (void)root.removeContents();
  ::unlinkat(destFd.get(), name->c_str(), AT_REMOVEDIR);
  return status.error();
}

namespace {

#ifdef __linux__
std::atomic<bool> g_useRenameNoReplace{true};
#endif

// Gives the file `from` the name `to` in the folder `dir` unless `to` exists (then EEXIST).
// rename with RENAME_NOREPLACE where the system and the file system have it; otherwise a hard
// link under the new name, which fails just the same when the name is taken, and the old name
// removed. Returns 0, or -1 with errno set.
int renameNoReplace(int dir, const std::string& from, const std::string& to) {
#ifdef __linux__
  if (g_useRenameNoReplace.load(std::memory_order_relaxed)) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
  }
#endif
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return -1;
  ::unlinkat(dir, from.c_str(), 0);
  return 0;
}

// "Pindral-pending-changes.json", then "Pindral-pending-changes (2).json", ...
std::string pendingChangesName(int number) {
  if (number == 1) return kPendingChangesPath;
  const std::string base(kPendingChangesPath);
  const std::size_t dot = base.rfind('.');
  return base.substr(0, dot) + " (" + std::to_string(number) + ")" + base.substr(dot);
}

}  // namespace

void useRenameNoReplaceForTesting(bool use) {
#ifdef __linux__
  g_useRenameNoReplace.store(use, std::memory_order_relaxed);
#else
  (void)use;
#endif
}

Result<std::string> writePendingChanges(const std::string& destination,
                                        const std::vector<ExportEntry>& entries) {
  if (Status s = validateExport(entries); !s) return s.error();
  if (!isPendingChangesFile(entries)) return Error("unsupported export file type");

  UniqueFd dir(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fsError("open", destination, errno);

  // The temporary file is a plain name inside the folder we hold open, made exclusively and
  // without following links, so nothing planted there can redirect the write.
  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < kNameAttempts && !file.valid(); ++attempt) {
    temp = kPendingTempPrefix + std::to_string(randomNameNumber());
    file = UniqueFd(::openat(dir.get(), temp.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!file.valid() && errno != EEXIST)
      return fsError("open", joinPath(destination, temp), errno);
  }
  if (!file.valid()) return fsError("open", joinPath(destination, temp), EEXIST);

  const std::string tempPath = joinPath(destination, temp);
  Status status = writeAll(file.get(), entries.front().contents, tempPath);
  if (status) status = flushFd(file.get(), tempPath);
  if (status && file.close() != 0) status = fsError("close", tempPath, errno);
  std::string name;
  if (status) {
    for (int number = 1;; ++number) {
      name = pendingChangesName(number);
      if (renameNoReplace(dir.get(), temp, name) == 0) break;
      if (errno != EEXIST || number == kPendingNumbers) {
        status = fsError("rename", tempPath + " " + joinPath(destination, name), errno);
        break;
      }
    }
  }
  if (!status) {
    file.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return status.error();
  }
  // The new name lives in the folder: flush it so the name survives a crash too.
  if (Status s = flushFd(dir.get(), destination, /*directory=*/true); !s) return s.error();
  return joinPath(destination, name);
}

Result<std::string> App::ExportWorkspace(std::vector<ExportEntry> entries) {
  PhaseTimer timer;
  if (Status s = validateExport(entries); !s) return s.error();
  timer.lap("validate");
  Result<std::string> destination = pickFolder(kExportDialogTitle);
  timer.lap("dialog");
  if (!destination) return destination.error();
  if (destination->empty()) return std::string();
  Result<std::string> folder = isPendingChangesFile(entries)
                                   ? writePendingChanges(*destination, entries)
                                   : writeWorkspaceExport(*destination, entries);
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
