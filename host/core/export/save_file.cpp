/*
 * Saves one note or drawing the page sent to a path the user picks, so that the chosen name never
 * shows a partial file. SaveMarkdown() and SaveDrawing() check and decode the input, ask for a
 * path through pickSavePath() and pass the bytes to safeWrite(). safeWrite() writes a temporary
 * sibling file, flushes it, renames it over the destination and flushes the folder. kRegistration
 * exposes both methods to the page under the same names.
 */
#include "core/export/save_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app/app.h"
#include "core/app/hooks.h"
#include "core/app/registry.h"
#include "core/export/base64.h"
#include "core/export/fs_util.h"

namespace pindral {
namespace {

constexpr int kNameAttempts = 10'000;

// Folder for the temporary file, so rename() stays within one folder: "a.md" gives ".", "/a.md"
// gives "/", "/x/a.md" gives "/x".
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

}  // namespace

std::string lastPathElement(std::string_view name) {
  std::size_t end = name.size();
  while (end > 0 && name[end - 1] == '/') --end;
  const std::string_view trimmed = name.substr(0, end);
  const std::size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

Status safeWrite(const std::string& destination, std::string_view bytes,
                 const std::string& tempPrefix) {
  const std::string folder = folderOf(destination);
  std::string temp;
  UniqueFd fd;
  // Only a name collision (EEXIST) moves on to another random number; any other open error ends
  // the save.
  for (int attempt = 0; attempt < kNameAttempts && !fd.valid(); ++attempt) {
    temp = folder + "/" + tempPrefix + std::to_string(randomNameNumber());
    fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return fsError("open", temp, errno);
  }
  if (!fd.valid()) return fsError("open", temp, EEXIST);

  Status status = writeAll(fd.get(), bytes, temp);
  if (status) status = flushFd(fd.get(), temp);
  // The close result is checked because a write-back failure can first surface there; rename()
  // only runs once the contents are flushed and closed.
  if (status && fd.close() != 0) status = fsError("close", temp, errno);
  if (status && ::rename(temp.c_str(), destination.c_str()) != 0) {
    status = fsError("rename", temp + " " + destination, errno);
  }
  if (!status) {
    // Whichever step failed, the temporary file is closed if still open and then removed, leaving
    // the destination as it was.
    fd.reset();
    ::unlink(temp.c_str());
    return status;
  }
  // The rename lives in the folder: flush it so the new name survives a crash too.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fsError("open", folder, errno);
  return flushFd(dir.get(), folder, /*directory=*/true);
}

Status App::SaveMarkdown(const std::string& name, const std::string& contents) {
  Result<std::string> path = pickSavePath(lastPathElement(name), "Markdown", "*.md");
  if (!path) return path.error();
  if (path->empty()) return okStatus();
  return safeWrite(*path, contents, kMarkdownTempPrefix);
}

Status App::SaveDrawing(const std::string& name, const std::string& contents) {
  const std::string suggested = lastPathElement(name);
  // The extension is matched case-insensitively: "Sketch.PNG" yields ".png". A name without a dot
  // yields an empty extension, which is refused.
  const std::size_t dot = suggested.rfind('.');
  const std::string extension =
      dot == std::string::npos ? std::string() : asciiLower(suggested.substr(dot));
  if (extension != ".excalidraw" && extension != ".png" && extension != ".svg") {
    return Error("unsupported drawing format");
  }
  // Sizes are bounded twice: the encoded text before decoding, and the decoded bytes after strict
  // decoding.
  if (contents.size() > kMaxDrawingBase64) return Error("drawing export exceeds 10 MiB");
  std::string bytes;
  if (!decodeBase64Strict(contents, bytes) || bytes.size() > kMaxDrawingBytes) {
    return Error("invalid drawing export");
  }
  Result<std::string> path = pickSavePath(suggested, "Drawing", "*" + extension);
  if (!path) return path.error();
  if (path->empty()) return okStatus();
  return safeWrite(*path, bytes, kDrawingTempPrefix);
}

namespace {

const BindingRegistration kRegistration([](Bindings& b, App& app) {
  b.add("SaveMarkdown", [&app](const Caller&, std::string name, std::string markdown) {
    return app.SaveMarkdown(name, markdown);
  });
  b.add("SaveDrawing", [&app](const Caller&, std::string name, std::string data) {
    return app.SaveDrawing(name, data);
  });
});

}  // namespace
}  // namespace pindral
