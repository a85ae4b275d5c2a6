// How a workspace export makes what it wrote durable. The writer hands over every file it has
// written, still open; after the last one, finish() brings everything the export made to
// stable storage: the files' contents, the folders it made, the export folder and its name in
// the destination. The export reports success only after finish() has succeeded.
//
// Two ways, chosen per export by chooseExportFlush():
//  - file system: each file is only closed; at the end one syncfs() on the export folder's file
//    system writes everything back at once. Linux only, and only where syncfs() both reports
//    write-back errors and flushes the disk's cache (see export_flush.cpp).
//  - file by file: every file and folder is fsync()ed on a pool of threads while the writer goes
//    on (FlushPool). Portable POSIX; used everywhere else.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/export/confined_dir.h"
#include "core/export/fs_util.h"

namespace pindral {

// What an export made, for the final flush. Paths are for messages; `createdDirs` are relative
// to the root.
struct ExportTree {
  const ConfinedDir& root;  // the export folder, opened before anything was written into it
  const std::string& folder;
  const std::vector<std::string>& createdDirs;
  int destinationFd;
  const std::string& destination;
};

class ExportFlush {
 public:
  virtual ~ExportFlush() = default;

  // Takes a file the writer has finished writing. A failure (of this file, or one noticed
  // since the previous call) is returned, and the writer stops.
  virtual Status fileWritten(UniqueFd file, const std::string& path) = 0;

  // After the last file: returns once everything of `tree` is on stable storage, or the first
  // failure. Called at most once, and only when every fileWritten() succeeded.
  virtual Status finish(const ExportTree& tree) = 0;

  // A short name for benchmarks' output: "file system" or "file by file".
  virtual const char* name() const = 0;
};

// Every file and folder flushed on its own, on up to `threads` threads. Works everywhere.
std::unique_ptr<ExportFlush> makeFileByFileFlush(unsigned threads);

// One syncfs() of the whole file system at the end. Null where the system has no syncfs().
std::unique_ptr<ExportFlush> makeFileSystemFlush();

// The flush for an export into the folder open as `rootFd` with `entries` entries: the file
// system flush where it keeps the same promise as flushing file by file, file by file elsewhere.
std::unique_ptr<ExportFlush> chooseExportFlush(int rootFd, std::size_t entries);

// For tests: false makes chooseExportFlush() flush file by file everywhere; true goes back to
// choosing.
void useFileSystemFlushForTesting(bool use);

}  // namespace pindral
