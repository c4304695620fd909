#pragma once
// The directories below an output root, opened (and created) on demand and
// kept open, so that files can be placed by their root-relative paths with
// the containment rules of output_fs. Not thread-safe; the root must outlive
// the tree.
#include <map>
#include <string>
#include <utility>

#include "dist/fs/output_fs.h"

namespace dist::output_fs {

class Tree {
 public:
  explicit Tree(const Dir& root) : root_(root) {}
  const Dir& root() const { return root_; }

  // The directory holding root-relative `path`, and the file's name in it.
  FsResult<std::pair<const Dir*, std::string>> place(const std::string& path);

 private:
  FsResult<const Dir*> open(const std::string& rel);

  const Dir& root_;
  std::map<std::string, Dir> dirs_;
};

}  // namespace dist::output_fs
