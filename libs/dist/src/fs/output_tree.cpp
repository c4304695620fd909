/*
 * Resolves slash-separated relative paths in an output tree to a directory handle plus a final
 * name, opening each directory level at most once and caching it under its relative path.
 */
#include "dist/fs/output_tree.h"

#include "common/try.h"

namespace dist::output_fs {

FsResult<std::pair<const Dir*, std::string>> Tree::place(const std::string& path) {
  const size_t slash = path.rfind('/');
  // No slash: the whole path names an entry of the root.
  if (slash == std::string::npos) return std::pair{&root_, path};
  const Dir* dir = TRY(open(path.substr(0, slash)));
  return std::pair{dir, path.substr(slash + 1)};
}

FsResult<const Dir*> Tree::open(const std::string& rel) {
  if (auto it = dirs_.find(rel); it != dirs_.end()) return &it->second;
  const size_t slash = rel.rfind('/');
  const Dir* parent = &root_;
  if (slash != std::string::npos) parent = TRY(open(rel.substr(0, slash)));
  Dir dir = TRY(parent->subdir(slash == std::string::npos ? rel : rel.substr(slash + 1)));
  return &dirs_.emplace(rel, std::move(dir)).first->second;
}

}  // namespace dist::output_fs
