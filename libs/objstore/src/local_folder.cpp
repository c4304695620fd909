/*
 * Implements a Destination on a local folder. Every access is made relative to one descriptor held
 * on the root, and each folder of a name is opened segment by segment with O_NOFOLLOW, so no link
 * below the root is ever followed. A put copies the source into a temporary file beside the
 * target, syncs it to disk, then renames it over the target, or for create-only adds it without
 * replacing, and finally syncs the folder. A listing walks the tree from the folder the prefix
 * names, skipping temporaries, and sorts by name. Batches run one item at a time on the calling
 * thread, and `done` is called in input order.
 */
#include "local_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "common/file.h"
#include "common/io.h"

namespace objstore::detail {

namespace {

using Kind = StoreError::Kind;
namespace fs = std::filesystem;

// walk fails with LocalFs once depth passes 64, where depth 0 is the folder the listing starts in.
constexpr size_t kMaxDepth = 64;  // folders below the root a listing descends into
constexpr size_t kCopyBuffer = 256u << 10;

StoreError fs_error(const fs::path& path, std::string_view what, int err) {
  return StoreError(Kind::LocalFs, fmt::format("{}: {}: {}", path.string(), what, common::os_error_text(err)))
      .with_path(path, err);
}

// ELOOP is recorded as the error number, the same one O_NOFOLLOW reports for a link.
StoreError link_refused(const fs::path& path) {
  return StoreError(Kind::LocalFs, fmt::format("{}: is a symbolic link; refusing to write through it", path.string()))
      .with_path(path, ELOOP);
}

// "a/b" gives {"a", "b"}; "" gives {""}.
std::vector<std::string_view> split(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// What is at `name` in `dir`, without following a link: its st_mode, 0 when
// nothing is there, or the error number.
std::expected<mode_t, int> kind_at(int dir, const std::string& name) {
  // AT_SYMLINK_NOFOLLOW reports a link as a link rather than its target. Using 0 for "nothing
  // there" works because an existing file always has type bits set in st_mode.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return mode_t{0};
    return std::unexpected(errno);
  }
  return st.st_mode;
}

// root_ only names paths in messages; fd_ anchors every operation; random_ feeds temp_name.
class LocalFolder final : public Destination {
 public:
  LocalFolder(fs::path root, common::UniqueFd fd) : root_(std::move(root)), fd_(std::move(fd)) {}

  std::string describe() const override { return root_.string(); }

  StoreResult<std::vector<Entry>> list(std::string_view prefix) override {
    std::vector<Entry> entries;
    // Descend to the folder the prefix names (its part before the last '/').
    const size_t slash = prefix.rfind('/');
    // "shards/ab/ab0" names folder "shards/ab", and the walk starts there with base "shards/ab/";
    // a prefix with no '/' starts at the root.
    const std::string folder(slash == std::string_view::npos ? std::string_view() : prefix.substr(0, slash));
    common::UniqueFd dir;
    if (!folder.empty()) {
      auto opened = open_folder(folder, false);
      if (!opened) return std::unexpected(opened.error());
      if (!opened->is_open()) return entries;  // nothing there yet
      dir = std::move(*opened);
    } else {
      // walk hands its descriptor to fdopendir and closedir closes it, so the root gets a
      // duplicate and fd_ stays open for later calls.
      const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return std::unexpected(fs_error(root_, "cannot be read", errno));
      dir.reset(copy);
    }
    if (auto walked = walk(std::move(dir), folder.empty() ? std::string() : folder + "/", prefix, 0, entries);
        !walked) {
      return std::unexpected(walked.error());
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
  }

  void put(std::span<const PutFile> files, const PutDone& done) override {
    for (size_t i = 0; i < files.size(); ++i) done(i, put_one(files[i]));
  }

  void remove(std::span<const std::string> names, const RemoveDone& done) override {
    for (size_t i = 0; i < names.size(); ++i) done(i, remove_one(names[i]));
  }

 private:
  StoreError bad_name(std::string_view name) const {
    return StoreError(Kind::BadName, fmt::format("{}: {} is not a safe relative name", root_.string(),
                                                 common::debug_quoted(name)));
  }

  // Opens the folder `relative` (segments separated by '/') below the root,
  // never through a link; creates missing folders when `create`. Without
  // `create`, a missing folder gives a descriptor that holds nothing.
  StoreResult<common::UniqueFd> open_folder(std::string_view relative, bool create) const {
    common::UniqueFd current;
    int at = fd_.get();
    fs::path shown = root_;
    for (const std::string_view part : split(relative)) {
      const std::string segment(part);
      shown /= segment;
      auto next = common::open_file_at(at, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      // A folder created meanwhile by another writer (EEXIST) is not an error; the reopen with
      // O_NOFOLLOW then decides what is there.
      if (!next && next.error().code() == ENOENT && create) {
        if (::mkdirat(at, segment.c_str(), 0755) != 0 && errno != EEXIST) {
          return std::unexpected(fs_error(shown, "cannot create the folder", errno));
        }
        next = common::open_file_at(at, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      }
      if (!next) {
        const int err = next.error().code();
        // Callers test is_open() on this empty descriptor to learn that the folder is missing.
        if (err == ENOENT && !create) return common::UniqueFd();
        // If kind_at itself fails, the link check is skipped and the error is classified by `err`
        // alone.
        const auto mode = kind_at(at, segment);
        if (err == ELOOP || (mode && S_ISLNK(*mode))) return std::unexpected(link_refused(shown));
        if (err == ENOTDIR) return std::unexpected(fs_error(shown, "is not a folder", err));
        return std::unexpected(fs_error(shown, "cannot be opened", err));
      }
      current = std::move(*next);
      at = current.get();
    }
    return current;
  }

  // base is dir's path below the root with a trailing '/' (empty for the root); shown drops that
  // slash for messages.
  std::expected<void, StoreError> walk(common::UniqueFd dir, const std::string& base, std::string_view prefix,
                                       size_t depth, std::vector<Entry>& entries) const {
    const fs::path shown = base.empty() ? root_ : root_ / base.substr(0, base.size() - 1);
    if (depth > kMaxDepth) {
      return std::unexpected(StoreError(Kind::LocalFs, fmt::format("{}: folders nested deeper than {}", shown.string(),
                                                                   kMaxDepth))
                                 .with_path(shown, ELOOP));
    }
    DIR* stream = ::fdopendir(dir.get());
    if (stream == nullptr) return std::unexpected(fs_error(shown, "cannot be read", errno));
    // Released only once fdopendir has succeeded: on failure `dir` still owns the descriptor and
    // closes it, and after success the closedir deleter does.
    const int dir_fd = dir.release();
    std::unique_ptr<DIR, int (*)(DIR*)> owned(stream, ::closedir);
    for (;;) {
      // readdir returns null both at the end and on an error; errno set to 0 beforehand tells the
      // two apart.
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(fs_error(shown, "cannot be read", errno));
        return {};
      }
      const std::string name = entry->d_name;
      // Temporary files of puts in progress or left behind are never listed.
      if (name == "." || name == ".." || name.starts_with(kTempPrefix)) continue;
      const std::string full = base + name;
      // Only what could hold names under the prefix.
      const size_t common_length = std::min(full.size(), prefix.size());
      if (full.compare(0, common_length, prefix.substr(0, common_length)) != 0) continue;
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        return std::unexpected(fs_error(root_ / full, "cannot be read", errno));
      }
      // Entries that are neither regular files nor folders, links included, are neither listed nor
      // followed.
      if (S_ISREG(st.st_mode)) {
        if (full.starts_with(prefix)) entries.push_back(Entry{full, static_cast<uint64_t>(st.st_size)});
      } else if (S_ISDIR(st.st_mode)) {
        auto child = common::open_file_at(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!child) {
          if (child.error().code() == ENOENT) continue;
          return std::unexpected(fs_error(root_ / full, "cannot be read", child.error().code()));
        }
        if (auto walked = walk(std::move(*child), full + "/", prefix, depth + 1, entries); !walked) return walked;
      }
    }
  }

  std::string temp_name() {
    // Two 32-bit draws make 64 bits, printed as 16 hex digits. The O_EXCL open makes a clash fail
    // rather than overwrite.
    return fmt::format("{}{:016x}", kTempPrefix, static_cast<uint64_t>(random_()) << 32 | random_());
  }

  StoreResult<PutOutcome> put_one(const PutFile& file) {
    if (!is_safe_name(file.name)) return std::unexpected(bad_name(file.name));
    const size_t slash = file.name.rfind('/');
    const std::string base = slash == std::string::npos ? file.name : file.name.substr(slash + 1);
    const fs::path target = root_ / file.name;
    common::UniqueFd parent_holder;
    int parent = fd_.get();
    if (slash != std::string::npos) {
      auto opened = open_folder(std::string_view(file.name).substr(0, slash), true);
      if (!opened) return std::unexpected(opened.error());
      parent_holder = std::move(*opened);
      parent = parent_holder.get();
    }
    // What is there already: a link or a folder is never replaced.
    auto existing = kind_at(parent, base);
    if (!existing) return std::unexpected(fs_error(target, "cannot be read", existing.error()));
    if (S_ISLNK(*existing)) return std::unexpected(link_refused(target));
    if (S_ISDIR(*existing)) return std::unexpected(fs_error(target, "is a folder", EISDIR));
    // This early check is not atomic; the rename step checks again, since another writer may take
    // the name in between.
    if (*existing != 0 && file.mode == PutMode::CreateOnly) return PutOutcome::Exists;

    auto source = common::open_file(file.source, O_RDONLY);
    if (!source) return std::unexpected(fs_error(file.source, "cannot be opened", source.error().code()));
    struct stat st {};
    if (::fstat(source->get(), &st) != 0) return std::unexpected(fs_error(file.source, "cannot be read", errno));
    // The source must be a regular file: a folder reports EISDIR, anything else EINVAL.
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(fs_error(file.source, "cannot be read", S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    }

    const std::string temp = temp_name();
    auto out = common::open_file_at(parent, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (!out) return std::unexpected(fs_error(target, "cannot create a temporary file beside it", out.error().code()));
    // Every failure after the temporary file exists removes it, so no temporary is left behind.
    const auto discard = [&] { ::unlinkat(parent, temp.c_str(), 0); };

    std::vector<uint8_t> buffer(kCopyBuffer);
    for (;;) {
      const ssize_t got = ::read(source->get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        const int err = errno;
        discard();
        return std::unexpected(fs_error(file.source, "cannot be read", err));
      }
      if (got == 0) break;
      if (auto written = common::write_all(out->get(), std::span(buffer.data(), static_cast<size_t>(got)));
          !written) {
        discard();
        return std::unexpected(fs_error(target, "cannot be written", written.error().code()));
      }
    }
    // The data is synced before the rename so that, after a crash, the name never points at a file
    // whose contents were not written.
    if (::fsync(out->get()) != 0) {
      const int err = errno;
      discard();
      return std::unexpected(fs_error(target, "cannot be flushed to disk", err));
    }
    if (auto closed = out->close(); !closed) {
      discard();
      return std::unexpected(fs_error(target, "cannot be written", closed.error().code()));
    }

    PutOutcome outcome = PutOutcome::Written;
    if (file.mode == PutMode::CreateOnly) {
      // RENAME_NOREPLACE makes the move fail with EEXIST when the name is taken, which settles
      // create-only atomically.
      int moved = ::renameat2(parent, temp.c_str(), parent, base.c_str(), RENAME_NOREPLACE);
      if (moved != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
        // No RENAME_NOREPLACE on this file system: link(2) creates only, too.
        moved = ::linkat(parent, temp.c_str(), parent, base.c_str(), 0);
        const int err = errno;
        discard();
        errno = err;
      }
      if (moved != 0) {
        const int err = errno;
        discard();
        // A taken name is the Exists outcome, not an error; the temporary is already gone.
        if (err != EEXIST) return std::unexpected(fs_error(target, "cannot be created", err));
        outcome = PutOutcome::Exists;
      }
    } else if (::renameat(parent, temp.c_str(), parent, base.c_str()) != 0) {
      const int err = errno;
      discard();
      return std::unexpected(fs_error(target, "cannot be replaced", err));
    }
    // The folder is synced so the new name survives a crash; for Exists nothing changed, so the
    // sync is skipped.
    if (outcome == PutOutcome::Written && ::fsync(parent) != 0) {
      // Reaching this error means the file is already in place under its name.
      return std::unexpected(fs_error(target.parent_path(), "cannot be flushed to disk", errno));
    }
    return outcome;
  }

  StoreResult<void> remove_one(const std::string& name) {
    if (!is_safe_name(name)) return std::unexpected(bad_name(name));
    const size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    common::UniqueFd parent_holder;
    int parent = fd_.get();
    if (slash != std::string::npos) {
      auto opened = open_folder(std::string_view(name).substr(0, slash), false);
      if (!opened) return std::unexpected(opened.error());
      // As with S3, removing what is not there succeeds; folders left empty are not removed.
      if (!opened->is_open()) return {};  // its folder is missing: so is it
      parent_holder = std::move(*opened);
      parent = parent_holder.get();
    }
    // With flags 0, unlinkat removes a file or the link itself but never a folder, so a folder
    // name is reported as an error.
    if (::unlinkat(parent, base.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(fs_error(root_ / name, "cannot be removed", errno));
    }
    return {};
  }

  fs::path root_;
  common::UniqueFd fd_;
  std::mt19937 random_{std::random_device{}()};
};

}  // namespace

// Creates the root and its parents if needed. The root is opened without O_NOFOLLOW, so the root
// path itself may be or pass through a link; only names below it are guarded.
StoreResult<std::unique_ptr<Destination>> open_local_folder(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(fs_error(root, "cannot create the folder", ec.value()));
  auto fd = common::open_file(root, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    const int err = fd.error().code();
    return std::unexpected(fs_error(root, err == ENOTDIR ? "is not a folder" : "cannot be opened", err));
  }
  return std::make_unique<LocalFolder>(root, std::move(*fd));
}

}  // namespace objstore::detail
