// The carried file tree: the web client's build output, compiled into the executable. Paths are
// relative and use "/" ("frontend/dist/app.html"). The host reads no web file from disk.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace pindral {

struct CarriedFile {
  const char* path;
  const char* begin;
  const char* end;
};

class CarriedTree {
 public:
  CarriedTree() = default;
  explicit CarriedTree(std::vector<CarriedFile> files);
  // For tests: a tree made of in-memory files. The tree keeps its own copies.
  static CarriedTree fromMap(const std::map<std::string, std::string>& files);

  // The bytes of a file, or nothing when there is no such file.
  std::optional<std::string_view> find(std::string_view path) const;
  // True when some file lies below `path` + "/".
  bool isDirectory(std::string_view path) const;
  // The tree below `prefix`; fails when nothing lies below it.
  Result<CarriedTree> subTree(std::string_view prefix) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::shared_ptr<std::vector<std::string>> owned_;
};

// The tree compiled into the executable (defined by the generated carried index).
const CarriedTree& carriedTree();

}  // namespace pindral
