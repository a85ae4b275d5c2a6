/*
 * Unpacks a gzip tar into a new folder through libarchive, keeping only entries below one named
 * top folder. unpackArchive opens the reader and makes the destination, then unpack walks the
 * entries in order. Each path is checked with inside and each link with linkStaysInside, and
 * accepted entries are renamed under the destination and written by a disk writer with
 * libarchive's own extraction safeguards. Any failure stops the walk at that entry, and
 * unpackArchive then removes the whole destination.
 */
#include "core/updater/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace pindral::updater {
namespace {

// Splits a relative path into its components, dropping "." and empty ones; none when a component
// is "..".
std::optional<std::vector<std::string>> components(const std::string& path) {
  // The loop runs while start is at most the size, so a trailing slash yields a final empty part,
  // which is dropped: "a//./b/" gives [a, b], while "a/../b" gives none even though it would stay
  // inside.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.push_back(part);
    start = slash + 1;
  }
  return out;
}

// The entry's path below the top folder ("" for the top folder itself); none when it lies
// outside.
std::optional<std::string> inside(const std::string& path, const std::string& top) {
  // Absolute paths are refused before splitting, since components would drop the leading empty
  // part and accept "/top/x". With top "top", "top/./bin/app" gives "bin/app", "top" alone gives
  // "", and "other/x" gives none.
  if (path.empty() || path.front() == '/') return std::nullopt;
  auto parts = components(path);
  if (!parts || parts->empty() || parts->front() != top) return std::nullopt;
  std::string rest;
  for (std::size_t i = 1; i < parts->size(); ++i) rest += (rest.empty() ? "" : "/") + (*parts)[i];
  return rest;
}

// True when a symbolic link at `rest` (below the top folder) with `target` stays inside it.
bool linkStaysInside(const std::string& rest, const std::string& target) {
  // An empty or absolute target is refused; others are resolved on a stack starting at the link's
  // own folder, and a ".." on an empty stack climbs above the top folder. A link at "lib/a" with
  // target "../bin/x" starts at [lib], pops to [], pushes bin and x, and stays inside; "../../x"
  // fails.
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> stack;
  auto at = components(rest).value_or(std::vector<std::string>{});
  if (!at.empty()) at.pop_back();  // the link's own folder
  stack = at;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    if (slash == std::string::npos) slash = target.size();
    std::string part = target.substr(start, slash - start);
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else if (!part.empty() && part != ".") {
      stack.push_back(part);
    }
    start = slash + 1;
  }
  return true;
}

Status unpack(archive* in, const std::string& top, const std::string& destination) {
  const Error outside("the update archive has entries outside its folder");
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(),
                                                              archive_write_free);
  // Our own checks above keep every path inside; these refuse writing through a link made by an
  // earlier entry as well.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  // Stays false only when the archive has no entries at all, since every entry either passes the
  // top-folder check or ends the walk with an error.
  bool sawTop = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return Error("the update archive is damaged");
    const char* raw = archive_entry_pathname(entry);
    auto rest = inside(raw ? raw : "", top);
    if (!rest) return outside;
    mode_t type = archive_entry_filetype(entry);
    // Only regular files, folders and symbolic links pass; devices, pipes, sockets and any other
    // type refuse the whole archive.
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return outside;
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !linkStaysInside(*rest, target)) return outside;
    }
    // A hard link must name something below the top folder, not the top folder itself, and is
    // rewritten to the same destination-based path that its target entry gets.
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto hardRest = inside(hard, top);
      if (!hardRest || hardRest->empty()) return outside;
      archive_entry_copy_hardlink(entry, (destination + "/" + *hardRest).c_str());
    }
    sawTop = true;
    // The top folder's own entry must be a folder and is not written, because unpackArchive has
    // already made the destination.
    if (rest->empty()) {
      if (type != AE_IFDIR) return outside;
      continue;  // the destination itself, made by the caller
    }
    // Owner-only access for what others need not write; the owner's own bits are kept.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_copy_pathname(entry, (destination + "/" + *rest).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return Error("the update could not be unpacked: " + std::string(archive_error_string(out.get()) ? archive_error_string(out.get()) : "write failed"));
    }
    // Blocks go to the writer with the offsets the reader reports, so each lands where the entry
    // places it.
    if (type == AE_IFREG && archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int rr = archive_read_data_block(in, &block, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK) return Error("the update archive is damaged");
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          const char* why = archive_error_string(out.get());
          return Error("the update could not be unpacked: " + std::string(why ? why : "write failed"));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      const char* why = archive_error_string(out.get());
      return Error("the update could not be unpacked: " + std::string(why ? why : "write failed"));
    }
  }
  // The disk writer may still set folder attributes when closed, so a close failure fails the
  // unpack like any write error.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    const char* why = archive_error_string(out.get());
    return Error("the update could not be unpacked: " + std::string(why ? why : "write failed"));
  }
  if (!sawTop) return Error("the update archive does not hold " + top);
  return okStatus();
}

}  // namespace

Status unpackArchive(const std::string& archivePath, const std::string& top,
                     const std::string& destination) {
  // Only gzip and tar support are turned on, and the file is read in 64 KiB blocks.
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 65536) != ARCHIVE_OK) {
    return Error("the update archive is damaged");
  }
  // mkdir fails when the destination already exists, so an existing folder is never unpacked into
  // or removed; only a folder made here is deleted after a failure.
  if (::mkdir(destination.c_str(), 0755) != 0) {
    return Error("the update could not be unpacked: the version folder exists or cannot be made");
  }
  Status done = unpack(in.get(), top, destination);
  if (!done.ok()) {
    // The error-code overload keeps a failed cleanup from throwing and hiding the unpack error.
    std::error_code ec;
    std::filesystem::remove_all(destination, ec);
  }
  return done;
}

}  // namespace pindral::updater
