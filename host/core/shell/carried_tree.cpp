/*
 * Indexes the carried files by path in a sorted map of views, so exact lookups and prefix scans
 * share one ordering. A view points either into bytes the tree does not own (the constructor's
 * ranges) or into copies held in `owned_`. Sub-trees copy that pointer, which keeps those copies
 * alive as long as any tree using them.
 */
#include "core/shell/carried_tree.h"

namespace pindral {

// Each view spans begin to end of caller-owned bytes. When a path repeats, emplace keeps the first
// entry.
CarriedTree::CarriedTree(std::vector<CarriedFile> files) {
  for (const CarriedFile& f : files) {
    files_.emplace(f.path, std::string_view(f.begin, static_cast<std::size_t>(f.end - f.begin)));
  }
}

CarriedTree CarriedTree::fromMap(const std::map<std::string, std::string>& files) {
  CarriedTree tree;
  tree.owned_ = std::make_shared<std::vector<std::string>>();
  // Reserving first stops push_back from reallocating; a move would shift short strings' inline
  // bytes and leave earlier views dangling.
  tree.owned_->reserve(files.size());
  for (const auto& [path, bytes] : files) {
    tree.owned_->push_back(bytes);
    tree.files_.emplace(path, std::string_view(tree.owned_->back()));
  }
  return tree;
}

std::optional<std::string_view> CarriedTree::find(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool CarriedTree::isDirectory(std::string_view path) const {
  std::string prefix(path);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  // Paths sharing the prefix sort together, so only the first entry at or after it is checked:
  // "frontend" becomes "frontend/", which matches "frontend/dist/app.html".
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

Result<CarriedTree> CarriedTree::subTree(std::string_view prefix) const {
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  // "dist//" and "dist" both end up as "dist/".
  p += '/';
  CarriedTree out;
  // Shares the copies, so the sub-tree's views outlive this tree.
  out.owned_ = owned_;
  for (auto it = files_.lower_bound(p); it != files_.end(); ++it) {
    if (it->first.compare(0, p.size(), p) != 0) break;
    out.files_.emplace(it->first.substr(p.size()), it->second);
  }
  if (out.files_.empty()) {
    return Error("carried tree has no folder " + std::string(prefix));
  }
  return out;
}

}  // namespace pindral
