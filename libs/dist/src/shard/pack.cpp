/*
 * Packs every record of the input bundle into one QRA archive at out, streaming them through a
 * writer in the bundle's own order. After each add, the progress callback, when set, sees the
 * running record and byte counts. Any writer failure, whether at create, add or finish, becomes a
 * QRA-write error naming out.
 */
#include "dist/shard/pack.h"

#include <span>
#include <system_error>

#include "common/try.h"
#include "dat/archive.h"
#include "dist/progress.h"
#include "dist/shard/bundle.h"

namespace dist {

std::expected<PackSummary, ToolError> pack_archive(const DatShardOptions& options, const std::filesystem::path& out) {
  const InputBundle bundle = TRY(read_input_bundle(options));
  const auto fail = [&](const dat::DatError& error) { return std::unexpected(ToolError::qra_write(out, error.to_string())); };
  auto writer = dat::QraStreamWriter::create(out);
  if (!writer) return fail(writer.error());
  Progress step{kPhasePack, 0, bundle.records.size(), 0};
  for (const auto& [key, body] : bundle.records) {
    if (auto added = writer->add(key.first, key.second, 0, std::span<const uint8_t>(body)); !added) {
      return fail(added.error());
    }
    ++step.records_done;
    step.bytes_done += body.size();
    if (options.progress) options.progress(step);
  }
  // finish consumes the writer and must succeed before out is a complete archive, so the size is
  // read only after it.
  if (auto finished = std::move(*writer).finish(); !finished) return fail(finished.error());
  PackSummary summary;
  summary.records = step.records_done;
  std::error_code ec;
  // A size that cannot be read leaves summary.bytes untouched rather than failing a pack that has
  // already finished.
  const auto size = std::filesystem::file_size(out, ec);
  if (!ec) summary.bytes = size;
  return summary;
}

}  // namespace dist
