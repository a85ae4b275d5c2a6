/*
 * Opens, creates and removes files and directories beneath a root descriptor. Every path goes
 * through resolve, which asks openat2 to stay beneath the root and refuse symbolic links, and,
 * once openat2 answers ENOSYS, switches for the rest of the process to walkResolve, an openat walk
 * one name at a time. makeDirs and createFile build on resolve, making missing parents before the
 * leaf. removeContents deletes depth first, reopening each directory by its relative path through
 * openDir instead of holding descriptors for the whole tree.
 */
#include "core/export/confined_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace pindral {
namespace {

#ifdef __linux__
// Cleared once the kernel (or a sandbox's system call filter) says it has no openat2.
std::atomic<bool> g_haveOpenat2{true};
#endif

// Splits at the last "/": ("a/b", "c") for "a/b/c", ("", "c") for "c".
std::pair<std::string_view, std::string_view> splitLast(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

bool plainName(std::string_view name) {
  // Empty names come from doubled, leading or trailing slashes ("a//b", "/a", "a/"), so the walk
  // refuses those paths too.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Portable resolution: one openat per name, refusing symbolic links at every step and refusing
// names that could climb ("..") or that are not plain names at all.
int walkResolve(int root, std::string_view rel, int flags, mode_t mode) {
  // The empty path is the root itself, opened with the caller's flags.
  if (rel.empty()) return ::openat(root, ".", flags | O_CLOEXEC, mode);
  UniqueFd current;
  int dirFd = root;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rel.find('/', start);
    std::string name(rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start));
    if (!plainName(name)) {
      // EXDEV is what openat2 reports under RESOLVE_BENEATH for a path that would leave the root,
      // so both resolvers fail alike on "..".
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string_view::npos) {
      return ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    // Intermediate names must be real directories; O_NOFOLLOW makes a symbolic link there fail.
    // For "a/b/c" this opens a, then b inside a, then c inside b with the caller's flags.
    int next = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    current = UniqueFd(next);
    dirFd = current.get();
    start = slash + 1;
  }
}

}  // namespace

void ConfinedDir::useOpenat2ForTesting(bool use) {
#ifdef __linux__
  g_haveOpenat2.store(use, std::memory_order_relaxed);
#endif
}

int ConfinedDir::resolve(std::string_view rel, int flags, mode_t mode) const {
  std::string path = rel.empty() ? std::string(".") : std::string(rel);
#ifdef __linux__
  if (g_haveOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses a nonzero mode when the flags create nothing, so mode is passed only with
    // O_CREAT.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    while (true) {
      long fd = ::syscall(SYS_openat2, root_.get(), path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR || errno == EAGAIN) continue;
      // Any other failure, such as EXDEV for an escape or ELOOP for a link, is final and does not
      // fall back to the walk.
      if (errno != ENOSYS) return -1;
      // Only ENOSYS switches every later resolve in the process to the walk.
      g_haveOpenat2.store(false, std::memory_order_relaxed);
      break;
    }
  }
#endif
  return walkResolve(root_.get(), rel, flags, mode);
}

Result<UniqueFd> ConfinedDir::openDir(std::string_view rel) const {
  int fd = resolve(rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fsError("open", rel.empty() ? "." : rel, errno);
  return UniqueFd(fd);
}

Status ConfinedDir::makeDirs(std::string_view rel, mode_t mode, std::vector<std::string>* created) {
  return makeDirsImpl(rel, mode, created);
}

Status ConfinedDir::makeDirsImpl(std::string_view rel, mode_t mode,
                                 std::vector<std::string>* created) {
  if (rel.empty()) return okStatus();
  int fd = resolve(rel, O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::close(fd);
    return okStatus();
  }
  // Only a missing path is made; ENOTDIR where a file stands in the way, or a refused link, is
  // reported as is.
  if (errno != ENOENT) return fsError("mkdir", rel, errno);
  auto [parent, leaf] = splitLast(rel);
  if (!plainName(leaf)) return fsError("mkdir", rel, EINVAL);
  // Paths are at most a few thousand bytes, so the recursion is bounded by their name count.
  if (Status s = makeDirsImpl(parent, mode, created); !s) return s;
  int parentFd = resolve(parent, O_RDONLY | O_DIRECTORY);
  if (parentFd < 0) return fsError("mkdir", rel, errno);
  UniqueFd parentHolder(parentFd);
  std::string leafName(leaf);
  if (::mkdirat(parentFd, leafName.c_str(), mode) != 0) {
    if (errno != EEXIST) return fsError("mkdir", rel, errno);
    // Someone made it meanwhile: fine only when it is a real directory (not a link to one).
    struct stat st;
    if (::fstatat(parentFd, leafName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      return fsError("mkdir", rel, EEXIST);
    }
    return okStatus();
  }
  // The recursion records parents before children: making "a/b/c" from nothing appends "a", "a/b",
  // "a/b/c" in that order, while a directory made concurrently by someone else is not recorded.
  if (created) created->emplace_back(rel);
  return okStatus();
}

Result<UniqueFd> ConfinedDir::createFile(std::string_view rel, mode_t mode, mode_t dirMode,
                                         std::vector<std::string>* createdDirs) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  int fd = resolve(rel, flags, mode);
  // Only ENOENT leads to making parents; exclusive creation still fails with EEXIST when the name
  // exists, a symbolic link included.
  if (fd < 0 && errno == ENOENT) {
    auto [parent, leaf] = splitLast(rel);
    if (!parent.empty()) {
      if (Status s = makeDirs(parent, dirMode, createdDirs); !s) return s.error();
      // One retry once the parents exist; a top-level name that fails with ENOENT is reported
      // directly.
      fd = resolve(rel, flags, mode);
    }
  }
  if (fd < 0) return fsError("open", rel, errno);
  return UniqueFd(fd);
}

Status ConfinedDir::removeContents() {
  struct Item {
    std::string rel;
    bool listed;
  };
  // Each directory is visited twice. First (listed false) its files are unlinked and its
  // subdirectories pushed above it. Then, after all of those have been popped, it is removed
  // through its parent. The root, the empty path, is listed but never removed.
  std::vector<Item> stack{{std::string(), false}};
  Status first;
  auto note = [&first](Error e) {
    // A Status is true while it holds no error, so only the first failure is kept.
    if (first) first = std::move(e);
  };
  while (!stack.empty()) {
    if (stack.back().listed) {
      std::string rel = std::move(stack.back().rel);
      stack.pop_back();
      if (rel.empty()) continue;
      auto [parent, leaf] = splitLast(rel);
      Result<UniqueFd> parentFd = openDir(parent);
      if (!parentFd) {
        note(parentFd.error());
        continue;
      }
      if (::unlinkat(parentFd->get(), std::string(leaf).c_str(), AT_REMOVEDIR) != 0) {
        note(fsError("remove", rel, errno));
      }
      continue;
    }
    // Marked before opening, so a directory that cannot be opened is still tried for removal on
    // its second visit.
    stack.back().listed = true;
    const std::string rel = stack.back().rel;
    Result<UniqueFd> dirFd = openDir(rel);
    if (!dirFd) {
      note(dirFd.error());
      continue;
    }
    DIR* dir = ::fdopendir(dirFd->get());
    if (dir == nullptr) {
      note(fsError("open", rel, errno));
      continue;
    }
    dirFd->release();  // now owned by `dir`
    while (dirent* e = ::readdir(dir)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      // A symbolic link to a directory has type DT_LNK, so it is unlinked as a link and not
      // descended into.
      bool isDir = e->d_type == DT_DIR;
      // Where the file system leaves d_type unknown, fstatat without following links decides.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        isDir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode);
      }
      std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      if (isDir) {
        stack.push_back({std::move(child), false});
      } else if (::unlinkat(::dirfd(dir), e->d_name, 0) != 0) {
        note(fsError("remove", child, errno));
      }
    }
    ::closedir(dir);
  }
  return first;
}

}  // namespace pindral
