#include "core/export/export_flush.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/export/flush_pool.h"

#ifdef __linux__
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/utsname.h>

#include <cstdio>
#endif

namespace pindral {
namespace {

// Flushing file by file is what takes time: every flush waits for the disk. Several flushes in
// flight let the file system batch them into fewer journal commits, while one thread keeps
// writing.
constexpr unsigned kMaxFlushThreads = 16;
constexpr std::size_t kFlushQueue = 256;

std::atomic<bool> g_allowFileSystemFlush{true};

class FileByFileFlush final : public ExportFlush {
 public:
  explicit FileByFileFlush(unsigned threads) : pool_(threads, kFlushQueue) {}

  Status fileWritten(UniqueFd file, const std::string& path) override {
    if (pool_.failed()) {
      file.reset();
      return pool_.finish();  // waits for the others and returns the first failure
    }
    pool_.submit(std::move(file), path);
    return okStatus();
  }

  Status finish(const ExportTree& tree) override {
    // New names live in their folders: flush every folder the export made, the export folder
    // and the destination, so the whole tree survives a crash, not only the files' contents.
    Status status;
    for (const std::string& dir : tree.createdDirs) {
      if (pool_.failed()) break;
      Result<UniqueFd> fd = tree.root.openDir(dir);
      if (!fd) {
        status = fd.error();
        break;
      }
      pool_.submit(std::move(*fd), dir, /*directory=*/true);
    }
    if (status && !pool_.failed()) {
      if (Result<UniqueFd> fd = tree.root.openDir(""); fd) {
        pool_.submit(std::move(*fd), tree.folder, /*directory=*/true);
      } else {
        status = fd.error();
      }
    }
    if (status && !pool_.failed()) {
      UniqueFd dest(::dup(tree.destinationFd));
      if (dest.valid()) {
        pool_.submit(std::move(dest), tree.destination, /*directory=*/true);
      } else {
        status = fsError("open", tree.destination, errno);
      }
    }
    Status flushed = pool_.finish();
    return status ? flushed : status;
  }

  const char* name() const override { return "file by file"; }

 private:
  FlushPool pool_;
};

#ifdef __linux__

// Files are closed as soon as they are written (a close can report a failed write on some file
// systems) and left to the kernel's write-back; one syncfs() at the end writes back the whole
// file system and waits for it. Writing everything first and flushing once lets the file
// system commit its journal a handful of times instead of once per file.
//
// syncfs() reports a write-back failure of any file of the file system that happened after
// the descriptor it is called on was opened. It is called on the export folder's root, which
// was opened before the first file was written, so no failure of ours goes unnoticed. (It may
// also report a failure of another program's file on the same file system; the export then
// fails, which errs on the safe side.) The new folders' names, the export folder and its name
// in the destination are all on that one file system, so they are covered as well.
class FileSystemFlush final : public ExportFlush {
 public:
  Status fileWritten(UniqueFd file, const std::string& path) override {
    if (file.close() != 0) return fsError("close", path, errno);
    return okStatus();
  }

  Status finish(const ExportTree& tree) override {
    while (::syncfs(tree.root.fd()) != 0) {
      if (errno == EINTR) continue;
      return fsError("sync", tree.folder, errno);
    }
    return okStatus();
  }

  const char* name() const override { return "file system"; }
};

// Before Linux 5.8 syncfs() returned success even when writing a file back had failed.
bool syncfsReportsWriteBackErrors() {
  static const bool reports = [] {
    utsname u{};
    int major = 0;
    int minor = 0;
    if (::uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return reports;
}

// File systems whose syncfs() ends with the disk's cache flushed, as fsync() does: ext2/3/4,
// XFS and Btrfs commit (or flush) with a cache flush in their sync. tmpfs keeps nothing on a
// disk, so there is nothing a flush could lose. Others are left to the file-by-file flush: a
// FUSE file system (e.g. GVfs's mounts) passes fsync() on to its server but not always
// syncfs(), and FAT's or a network file system's sync makes weaker promises.
bool syncfsFlushesEverything(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

#endif  // __linux__

}  // namespace

std::unique_ptr<ExportFlush> makeFileByFileFlush(unsigned threads) {
  return std::make_unique<FileByFileFlush>(std::max(1u, threads));
}

std::unique_ptr<ExportFlush> makeFileSystemFlush() {
#ifdef __linux__
  return std::make_unique<FileSystemFlush>();
#else
  return nullptr;
#endif
}

void useFileSystemFlushForTesting(bool use) {
  g_allowFileSystemFlush.store(use, std::memory_order_relaxed);
}

std::unique_ptr<ExportFlush> chooseExportFlush(int rootFd, std::size_t entries) {
#ifdef __linux__
  if (g_allowFileSystemFlush.load(std::memory_order_relaxed) && syncfsReportsWriteBackErrors() &&
      syncfsFlushesEverything(rootFd)) {
    return makeFileSystemFlush();
  }
#else
  (void)rootFd;
#endif
  return makeFileByFileFlush(static_cast<unsigned>(
      std::min<std::size_t>(kMaxFlushThreads, std::max<std::size_t>(1, entries))));
}

}  // namespace pindral
