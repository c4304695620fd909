#pragma once
// explain, info and diff over a distribution served at a URL (http://,
// https:// or file://): the same index, record store, description and release
// view their local counterparts build from a directory, read through the
// client library with its checks. Shards and the boot pack are checked
// against the manifest or catalogs that name them; the manifest and catalogs
// of a release against the sizes and SHA-256 digests of its release record.
//
// Everything runs on the calling thread (the transfers inside are
// concurrent); errors are values (Error) whose text names the URL.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/distribution.h"
#include "dist/inspect/info.h"
#include "dist/inspect/index.h"
#include "dist/error.h"
#include "dist/inspect/explain.h"
#include "dist/shard/release_records.h"

namespace dist {

// The record index of an opened distribution: the flat manifest's entries, or
// the entries of every namespace catalog (fetched, in namespace order).
std::expected<DistIndex, Error> remote_dist_index(client::Distribution& dist);

// A RecordStore over an opened distribution: sizes from the index, bodies
// fetched and checked when asked. Borrows both; not thread-safe.
class RemoteStore final : public RecordStore {
 public:
  RemoteStore(client::Distribution& dist, const DistIndex& index) : dist_(&dist), index_(&index) {}

  // Fetches the bodies of those `keys` the index lists, concurrently, and
  // keeps them for get_file_by_key: the keys an explanation will read, at
  // once rather than one request after another. A failed fetch is not kept,
  // so its key is fetched (and fails) again when read.
  void prefetch(std::span<const dat::ResourceKey> keys);

  dat::DatResult<std::vector<uint8_t>> get_file_by_key(const dat::ResourceKey& key) const override;
  std::optional<uint64_t> size_of(const dat::ResourceKey& key) const override;

 private:
  client::Distribution* dist_;
  const DistIndex* index_;
  std::map<RecordKey, std::vector<uint8_t>, RecordKeyLess> fetched_;
};

// explain --dist URL: the explanation of the distribution's records around
// `spawn_landblock`, and a note when its boot pack does not hold exactly the
// explained records (or cannot be fetched or opened).
struct RemoteExplanation {
  BootExplanation explanation;
  std::optional<std::string> note;
};
std::expected<RemoteExplanation, Error> explain_remote_distribution(const std::string& url,
                                                                        uint32_t spawn_landblock);
// The same for a distribution already opened (a kept release, say) and its index.
RemoteExplanation explain_opened_distribution(client::Distribution& dist, const DistIndex& index,
                                              uint32_t spawn_landblock);

// info URL: as describe_distribution. The root release record is optional
// (404: none); its signature file is looked for only when the record names a
// release, and a 404 there means "not signed". Any other failure of either
// fetch is an error.
std::expected<DistInfo, Error> describe_remote_distribution(const std::string& url);

// A diff operand at a URL: a distribution root (its current release, or its
// live manifest when it has no release record) or a release, ROOT/releases/<id>.
std::expected<ReleaseView, Error> open_remote_release_operand(const std::string& url);

// A diff operand of either kind: a URL as above, else a local folder
// (open_release_operand).
std::expected<ReleaseView, Error> open_diff_operand(const std::string& operand);

}  // namespace dist
