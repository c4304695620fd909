/*
 * Creates uniquely named temporary directories with mkdtemp and removes them, with their contents,
 * when their owner is destroyed or assigned over. A TempDir holds at most one path. An empty path
 * marks an owner that was moved from or already removed, and remove() skips it. The default
 * constructor aborts the process when creation fails, after printing the reason.
 */
#include "common_testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace common_testing {

namespace fs = std::filesystem;

std::expected<TempDir, common::IoError> TempDir::create(std::string_view prefix, const fs::path& parent) {
  std::error_code ec;
  const fs::path base = parent.empty() ? fs::temp_directory_path(ec) : parent;
  if (ec) return std::unexpected(common::IoError::from_errno(ec.value()));
  // mkdtemp rewrites the six trailing X characters in place, so on success pattern holds the
  // created path, e.g. prefix "named" gives .../named- followed by six generated characters.
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(common::IoError::from_errno(errno));
  return TempDir(fs::path(pattern));
}

TempDir::TempDir() {
  auto made = create();
  if (!made) {
    std::fprintf(stderr, "cannot make a temporary directory: %s\n", made.error().to_string().c_str());
    std::abort();
  }
  *this = std::move(*made);
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The folder this owner held is removed before it takes over the other's, so it is not left
    // behind.
    remove();
    path_ = std::move(other.path_);
    // Clearing the source stops its destructor from removing the folder that is now owned here.
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    // A test left a folder without write or search permission: give every
    // folder below back to the owner, then remove again.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code ignored;
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(path_, ec);
  }
  path_.clear();
}

}  // namespace common_testing
