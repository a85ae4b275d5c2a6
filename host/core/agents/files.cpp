/*
 * POSIX file helpers: path joining, whole-file reads, folder chains, and replacing a file so
 * readers see the old bytes or the new, never a mix. readWholeFile tells a missing file apart from
 * other failures; writeFileAtomically writes through writeAll into a temporary file beside the
 * target and renames it over; makeOwnFolder builds on makeFolders. Errors come from errnoError,
 * which reads errno, so each one is built right after the failing call or after errno is set.
 */
#include "core/agents/files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindral {

Error errnoError(const std::string& what, const std::string& path) {
  return Error(what + " " + path + ": " + strerror(errno));
}

// E.g. ("/a", "b") and ("/a/", "b") both give "/a/b"; an empty a returns b.
std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

FileRead readWholeFile(const std::string& path) {
  FileRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      r.state = FileRead::State::kMissing;
    } else {
      r.error = errnoError("open", path);
    }
    return r;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = errnoError("read", path);
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  r.state = FileRead::State::kRead;
  return r;
}

// Parents first: "/a/b/c" makes /a, then /a/b, then /a/b/c, stopping at a leading slash or a
// relative first part. EEXIST is accepted in case another process made the folder meanwhile.
Status makeFolders(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return okStatus();
    errno = ENOTDIR;
    return errnoError("mkdir", path);
  }
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    Status parent = makeFolders(path.substr(0, slash), mode);
    if (!parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errnoError("mkdir", path);
  return okStatus();
}

Status writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
  std::size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // Same folder as the target, so the rename stays on one file system; "name" gives ".", "/x"
  // gives "/".
  std::string temp = joinPath(folder, ".pindral-XXXXXX");
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errnoError("create temporary file in", folder);
  // Removes the temporary name on every way out; after the rename nothing is left under it.
  struct TempGuard {
    std::string name;
    bool renamed = false;
    ~TempGuard() {
      if (!renamed) ::unlink(name.c_str());
    }
  } guard{temp};
  Status written = writeAll(fd, bytes, temp);
  // Synced before the rename, so the new name never points at unwritten data; fchmod then replaces
  // the 0600 that mkostemp creates the file with.
  if (written.ok() && ::fsync(fd) != 0) written = errnoError("sync", temp);
  if (written.ok() && ::fchmod(fd, mode) != 0) written = errnoError("chmod", temp);
  if (::close(fd) != 0 && written.ok()) written = errnoError("close", temp);
  if (!written.ok()) return written;
  if (::rename(temp.c_str(), path.c_str()) != 0) return errnoError("rename onto", path);
  guard.renamed = true;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errnoError("open", folder);
  // File systems that cannot flush a folder answer EINVAL; the rename itself has happened.
  int synced = ::fsync(dir);
  int syncErrno = errno;
  ::close(dir);
  if (synced != 0 && syncErrno != EINVAL) {
    errno = syncErrno;
    return errnoError("sync", folder);
  }
  return okStatus();
}

// Up to 40 hops, then ELOOP. Returns the first path that is not a link or cannot be examined, so a
// dangling link yields its missing target. A relative target is joined to the link's folder:
// "/a/l" pointing to "b" gives "/a/b".
Result<std::string> followLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // One byte over the stated size, so a full buffer shows the link grew since lstat; a stated
    // size of 0 gets 4096.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return errnoError("readlink", current);
    if (static_cast<std::size_t>(n) >= target.size()) {
      errno = ENAMETOOLONG;
      return errnoError("readlink", current);
    }
    target.resize(static_cast<std::size_t>(n));
    if (target.empty() || target[0] != '/') {
      std::size_t slash = current.find_last_of('/');
      target = slash == std::string::npos ? target : current.substr(0, slash + 1) + target;
    }
    current = std::move(target);
  }
  errno = ELOOP;
  return errnoError("open", path);
}

Status makeOwnFolder(const std::string& path) {
  Status made = makeFolders(path, 0700);
  if (!made.ok()) return made;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat", path);
  // Only a folder the effective user owns is narrowed; a folder with another owner is accepted as
  // it is.
  if ((st.st_mode & 0077) != 0 && st.st_uid == ::geteuid() && ::chmod(path.c_str(), 0700) != 0) {
    return errnoError("chmod", path);
  }
  return okStatus();
}

Status writeAll(int fd, const std::string& bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("write", path);
    done += static_cast<std::size_t>(n);
  }
  return okStatus();
}

}  // namespace pindral
