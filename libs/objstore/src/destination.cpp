/*
 * Turns a destination string into a spec (an S3 bucket with a key prefix, or a local folder path)
 * and opens it as a Destination: either the local folder or an S3Destination backed by an S3Client
 * built from the environment. S3Destination maps each relative name to the key prefix_ + name and
 * hands batches to the client. Unsafe names are answered at once, and batch indices are mapped
 * back to the caller's. is_safe_name is the one rule for relative names on both kinds of
 * destination.
 */
#include "objstore/destination.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "common/hex.h"
#include "common/io.h"
#include "local_folder.h"
#include "text.h"

namespace objstore {

namespace {

using Kind = StoreError::Kind;

constexpr std::string_view kForms = "s3://BUCKET[/PREFIX], file:///PATH or a folder";

// A '%' takes the next two characters as one hex byte, and `i += 2` skips them; if parse_hex_into
// rejects them, the whole text is refused. "a%2Fb" gives "a/b". A decoded byte may be NUL, so the
// caller checks for it.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    uint8_t byte = 0;
    if (!common::parse_hex_into(text.substr(i + 1, 2), std::span(&byte, 1))) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

// Calls `each(segment)` for the '/'-separated segments of `path`.
template <typename F>
void for_each_segment(std::string_view path, F&& each) {
  // Leading, trailing or doubled slashes yield empty segments: "a//b" gives "a", "", "b", and ""
  // gives one empty segment. is_safe_name relies on this to reject such names.
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    each(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

// prefix_ is empty or ends with '/' as parse_destination builds it, so a name maps to key prefix_
// + name and a listed key maps back by dropping prefix_.size() characters.
class S3Destination final : public Destination {
 public:
  S3Destination(S3Client client, std::string bucket, std::string prefix, Acl acl)
      : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)), acl_(acl) {}

  std::string describe() const override { return fmt::format("s3://{}/{}", bucket_, prefix_); }

  // Every key the server returns starts with prefix_ + prefix, so the substr removes exactly
  // prefix_. Sorting by name gives byte order whatever order the server used.
  StoreResult<std::vector<Entry>> list(std::string_view prefix) override {
    auto objects = client_.list(bucket_, prefix_ + std::string(prefix));
    if (!objects) return std::unexpected(objects.error());
    std::vector<Entry> entries;
    entries.reserve(objects->size());
    for (ListedObject& object : *objects) {
      entries.push_back(Entry{object.key.substr(prefix_.size()), object.size});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
  }

  // An unsafe name gets its BadName answer at once and stays out of the batch. origin[k] holds the
  // caller's index of batch item k: for files [a, "../x", b], "../x" is answered as 1, then items
  // 0 and 1 report as 0 and 2.
  void put(std::span<const PutFile> files, const PutDone& done) override {
    std::vector<PutItem> items;
    std::vector<size_t> origin;
    for (size_t i = 0; i < files.size(); ++i) {
      const PutFile& f = files[i];
      if (!is_safe_name(f.name)) {
        done(i, std::unexpected(bad_name(f.name)));
        continue;
      }
      PutOptions options;
      options.content_type = f.content_type;
      options.cache_control = f.cache_control;
      options.create_only = f.mode == PutMode::CreateOnly;
      options.acl = acl_;
      items.push_back(PutItem{bucket_, prefix_ + f.name, f.source, std::move(options)});
      origin.push_back(i);
    }
    // The lambda captures origin by reference, which relies on put_files calling `done` only
    // before it returns.
    client_.put_files(items, [&](size_t index, StoreResult<PutOutcome> result) { done(origin[index], std::move(result)); });
  }

  // Same index mapping as put: unsafe names are answered first, the rest go through remove_many.
  void remove(std::span<const std::string> names, const RemoveDone& done) override {
    std::vector<std::string> keys;
    std::vector<size_t> origin;
    for (size_t i = 0; i < names.size(); ++i) {
      if (!is_safe_name(names[i])) {
        done(i, std::unexpected(bad_name(names[i])));
        continue;
      }
      keys.push_back(prefix_ + names[i]);
      origin.push_back(i);
    }
    client_.remove_many(bucket_, keys, [&](size_t index, StoreResult<void> result) { done(origin[index], std::move(result)); });
  }

 private:
  StoreError bad_name(std::string_view name) const {
    return StoreError(Kind::BadName, fmt::format("{}: {} is not a safe relative name", describe(),
                                                 common::debug_quoted(name)));
  }

  S3Client client_;
  std::string bucket_;
  std::string prefix_;
  Acl acl_;
};

}  // namespace

// Rejects the empty name, empty segments ("/a", "a/", "a//b"), "." and ".." segments, bytes below
// 0x20, DEL and backslash. "shards/ab/ab01.bin" passes.
bool is_safe_name(std::string_view name) {
  if (name.empty()) return false;
  bool ok = true;
  for_each_segment(name, [&](std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") ok = false;
  });
  return ok && std::none_of(name.begin(), name.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == 0x7f; });
}

StoreResult<DestinationSpec> parse_destination(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return std::unexpected(StoreError(Kind::BadDestination, fmt::format("{}: {}", text, why)));
  };
  if (text.empty()) return std::unexpected(StoreError(Kind::BadDestination, fmt::format("empty destination (expected {})", kForms)));
  DestinationSpec spec;
  if (detail::starts_with_nocase(text, "s3://")) {
    const std::string_view rest = text.substr(5);
    const size_t slash = rest.find('/');
    const std::string_view bucket = rest.substr(0, slash);
    if (bucket.empty()) return bad("no bucket name (write s3://BUCKET[/PREFIX])");
    if (!is_bucket_name(bucket)) {
      return bad(fmt::format("{} is not a bucket name (3 to 63 of a-z, 0-9, '.', '-', starting and ending with a letter or digit)",
                             common::debug_quoted(bucket)));
    }
    std::string_view prefix = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (prefix.ends_with('/')) prefix.remove_suffix(1);
    if (!prefix.empty() && !is_safe_name(prefix)) {
      return bad("the prefix has an empty, \".\" or \"..\" segment or a control character (write s3://BUCKET/A/B)");
    }
    spec.kind = DestinationSpec::Kind::S3;
    spec.bucket = std::string(bucket);
    spec.prefix = prefix.empty() ? std::string() : std::string(prefix) + "/";
    return spec;
  }
  if (detail::starts_with_nocase(text, "file://")) {
    std::string_view rest = text.substr(7);
    if (detail::starts_with_nocase(rest, "localhost/")) rest.remove_prefix(9);
    if (rest.empty() || rest.front() != '/') return bad("a file:// URL needs an absolute path (file:///PATH)");
    // The check runs before decoding, so an encoded %3F becomes a literal '?' in the path instead
    // of being refused.
    if (rest.find_first_of("?#") != std::string_view::npos) return bad("a file:// URL has no query or fragment");
    auto path = percent_decode(rest);
    if (!path) return bad("bad percent-encoding");
    // Checked after decoding because %00 decodes to a NUL byte.
    if (path->find('\0') != std::string::npos) return bad("the path holds a NUL byte");
    spec.path = std::move(*path);
    return spec;
  }
  if (const size_t colon = text.find("://"); colon != std::string_view::npos && colon > 0 &&
      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
      })) {
    const std::string_view scheme = text.substr(0, colon);
    // The "http" prefix covers both http and https.
    if (detail::starts_with_nocase(scheme, "http")) {
      return bad("cannot publish to an http(s) URL: for an S3-compatible server write s3://BUCKET[/PREFIX] and give "
                 "the server's URL as the endpoint");
    }
    return bad(fmt::format("unsupported scheme \"{}\" (expected {})", scheme, kForms));
  }
  // A plain path is kept as written; a relative path is not resolved here.
  if (text.find('\0') != std::string_view::npos) return bad("the path holds a NUL byte");
  spec.path = std::filesystem::path(std::string(text));
  return spec;
}

StoreResult<std::unique_ptr<Destination>> open_destination(std::string_view dest, const DestinationOptions& options) {
  auto spec = parse_destination(dest);
  if (!spec) return std::unexpected(spec.error());
  return open_destination(*spec, options);
}

StoreResult<std::unique_ptr<Destination>> open_destination(const DestinationSpec& spec,
                                                           const DestinationOptions& options) {
  // Only the Folder kind opens the local folder; any other kind is opened as S3.
  if (spec.kind == DestinationSpec::Kind::Folder) {
    auto folder = detail::open_local_folder(spec.path);
    if (!folder) return std::unexpected(folder.error());
    return std::move(*folder);
  }
  auto config = options.getenv ? S3Config::from_environment(options.endpoint, *options.getenv)
                               : S3Config::from_environment(options.endpoint);
  if (!config) return std::unexpected(config.error());
  // A jobs value of 0 becomes 1. Timeout and retries override what the environment gave; backoff
  // and max_put_bytes keep the S3Config defaults.
  config->jobs = std::max(options.jobs, 1u);
  config->timeout_seconds = options.timeout_seconds;
  config->retries = options.retries;
  auto client = S3Client::create(std::move(*config));
  if (!client) return std::unexpected(client.error());
  return std::make_unique<S3Destination>(std::move(*client), spec.bucket, spec.prefix, options.acl);
}

}  // namespace objstore
