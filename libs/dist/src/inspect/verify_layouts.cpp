// The two layouts' checks: every record of a flat manifest, every catalog
// and its entries, the convention links beside the catalogs.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>

#include "inspect/verify_checks.h"

namespace dist::verify_checks {

namespace paths = manifest::paths;

// Every record is checked in map order and ticks progress exactly once, even when it is rejected
// early, so records_done_ reaches records_total_. Shard files are fetched in windows ahead of the
// record that needs them.
void Verifier::verify_layout(const manifest::Manifest& m) {
  report_.layout = DistributionLayout::Flat;
  records_total_ = m.shards.size();
  std::set<std::string> namespaces;
  std::set<std::string> content_reported;
  auto ahead = m.shards.begin();
  size_t position = 0;
  for (const auto& [key, entry] : m.shards) {
    // The `ahead` iterator runs in step with the loop: at positions 0, 512, 1024 and so on, it
    // queues the next kReadAhead entries. For example, 1000 records give two windows, the second
    // holding 488 entries.
    if (position++ % kReadAhead == 0) {
      std::vector<std::string> paths;
      std::vector<uint64_t> sizes;
      for (size_t n = 0; n < kReadAhead && ahead != m.shards.end(); ++n, ++ahead) {
        const manifest::ShardEntry& e = ahead->second;
        // These are the same two tests that reject a record below, so only files the loop will
        // actually reach are fetched. read_ahead drops paths already in files_, so a URL shared by
        // several keys is read once.
        if (is_lower_hex(e.sha256, 64) && e.url == paths::flat_shard_path(e.sha256)) {
          paths.push_back(e.url);
          sizes.push_back(e.size);
        }
      }
      read_ahead(paths, sizes);
    }
    auto parsed = manifest::parse_shard_key(key);
    if (!parsed) {
      problem(kManifestPath, fmt::format("invalid shard key \"{}\"", key));
    } else {
      namespaces.insert(parsed->ns);
    }
    // A record with a bad digest or URL still calls tick(0), so progress stays in line with
    // records_total_.
    if (!is_lower_hex(entry.sha256, 64)) {
      problem(kManifestPath, fmt::format("{}: sha256 \"{}\" is not 64 lowercase hex digits", key, entry.sha256));
      tick(0);
      continue;
    }
    const std::string expected_url = paths::flat_shard_path(entry.sha256);
    if (entry.url != expected_url) {
      problem(kManifestPath, fmt::format("{}: url \"{}\", expected \"{}\"", key, entry.url, expected_url));
      tick(0);
      continue;
    }
    // This must be taken before shard_file, which sets `used`; shard_count then counts distinct
    // files, not records.
    const bool first_use = !used(entry.url);
    const ShardFileInfo& file = shard_file(entry.url, entry.size);
    if (first_use) ++report_.shard_count;
    if (file.present) {
      // A size mismatch is reported for each key naming the file, while a content mismatch is
      // reported once per file through content_reported.
      if (file.size != entry.size) {
        problem(entry.url, fmt::format("size {}, manifest says {} for {}", file.size, entry.size, key));
      }
      const std::string actual = manifest::hex_lower(file.digest);
      // When `hashed` is false the source skipped the content because the file was too long, so no
      // digest is compared.
      if (file.hashed && actual != entry.sha256 && content_reported.insert(entry.url).second) {
        problem(entry.url, fmt::format("content SHA-256 is {}, its name and the manifest say {}", actual, entry.sha256));
      }
    }
    // A file that is not present has size 0, so it adds no bytes to the progress.
    tick(file.size);
  }
  report_.record_count = m.shards.size();
  report_.namespace_count = namespaces.size();

  // verify_boot yields nothing after any size, digest or open problem, so the covers list is never
  // checked against a damaged archive.
  auto reader = verify_boot(m.boot_pack.url, m.boot_pack.size, m.boot_pack.sha256);
  if (!reader) return;
  const std::string& boot = m.boot_pack.url;
  if (reader->header().entry_count != m.boot_pack.covers.size()) {
    problem(boot, fmt::format("holds {} records, covers lists {}", reader->header().entry_count,
                              m.boot_pack.covers.size()));
  }
  for (const std::string& key : m.boot_pack.covers) {
    auto parsed = manifest::parse_shard_key(key);
    if (!parsed) {
      problem(kManifestPath, fmt::format("boot_pack covers invalid shard key \"{}\"", key));
      continue;
    }
    // Each body fetched is charged to boot_budget_ and released at the end of the loop body, so
    // only one decompressed record is held against the budget at a time.
    auto body = reader->get_file_in_namespace(parsed->ns, parsed->file_id);
    if (!body) {
      problem(boot, fmt::format("covered record {}: {}", key, body.error().to_string()));
      continue;
    }
    // An empty record is only wrong when the record itself is not empty.
    const auto listed = m.shards.find(key);
    // If a key has a listed size of 0, an empty body is expected. If the key is missing from
    // shards, an empty body is still a problem.
    if (body->empty() && (listed == m.shards.end() || listed->second.size != 0)) {
      problem(boot, fmt::format("covered record {} is empty", key));
    }
    boot_budget_.release(body->size());
  }
}

void Verifier::verify_layout(const manifest::ManifestV2& m) {
  report_.layout = DistributionLayout::Catalog;
  // With an unknown catalog format nothing else is checked, and the layout is still recorded.
  if (m.catalog_version != manifest::CATALOG_FORMAT_VERSION) {
    problem(kManifestPath, fmt::format("catalog_version {} is not supported (expected {})", m.catalog_version,
                                       manifest::CATALOG_FORMAT_VERSION));
    return;
  }
  const std::string catalog_template = m.catalog_url_template.value_or(std::string(paths::kCatalogUrlTemplate));
  // Adjacent names are compared, and every out-of-order position is reported.
  for (size_t i = 1; i < m.namespaces.size(); ++i) {
    if (!(m.namespaces[i - 1] < m.namespaces[i])) {
      problem(kManifestPath, fmt::format("namespaces are not strictly ascending at \"{}\"", m.namespaces[i]));
    }
  }
  report_.namespace_count = m.namespaces.size();

  // Decode every catalog first, so the progress display knows the total.
  std::vector<manifest::NamespaceCatalog> catalogs;
  // A catalog that cannot be read or decoded is reported and skipped, so its records add nothing
  // to records_total_.
  for (const std::string& ns : m.namespaces) {
    const std::string slug = manifest::namespace_slug(ns);
    const std::string path = paths::expand_catalog_template(catalog_template, slug);
    if (!is_contained(path)) {
      problem(kManifestPath, fmt::format("catalog path \"{}\" of namespace \"{}\" leads outside the directory", path, ns));
      continue;
    }
    auto bytes = source_.read(path);
    if (!bytes) {
      problem(path, fmt::format("catalog of namespace \"{}\" {}", ns, bytes.error()));
      continue;
    }
    auto catalog = manifest::NamespaceCatalog::read_from(*bytes, ns);
    if (!catalog) {
      problem(path, "does not decode: " + catalog.error().to_string());
      continue;
    }
    const auto& entries = catalog->entries();
    // The loop stops at the first out-of-order id, so there is at most one ordering problem per
    // catalog.
    for (size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].file_id <= entries[i - 1].file_id) {
        problem(path, fmt::format("file ids not strictly ascending at entry {} (0x{:08X} after 0x{:08X})", i,
                                  entries[i].file_id, entries[i - 1].file_id));
        break;
      }
    }
    records_total_ += entries.size();
    catalogs.push_back(std::move(*catalog));
  }

  for (const auto& catalog : catalogs) {
    const std::string slug = manifest::namespace_slug(catalog.ns());
    const auto& entries = catalog.entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      // Windows restart with each catalog at entry 0. Paths outside the directory are never
      // fetched; verify_catalog_entry reports them instead.
      if (i % kReadAhead == 0) {
        std::vector<std::string> paths;
        std::vector<uint64_t> sizes;
        for (size_t j = i; j < std::min(entries.size(), i + kReadAhead); ++j) {
          const std::string path = shard_path(m.shard_url_template, entries[j]);
          if (!is_contained(path)) continue;
          paths.push_back(path);
          sizes.push_back(entries[j].size);
        }
        read_ahead(paths, sizes);
      }
      verify_catalog_entry(m.shard_url_template, catalog.ns(), slug, entries[i]);
    }
  }

  // For this layout only the archive's own size, digest and format are checked; the returned
  // reader is not used.
  verify_boot(m.boot_pack.url, m.boot_pack.size, m.boot_pack.sha256);
}

std::string Verifier::shard_path(const std::string& shard_template, const manifest::CatalogEntry& entry) {
  const std::string h = manifest::hex_lower(entry.sha256_prefix);
  return paths::expand_shard_template(shard_template, h);
}

void Verifier::verify_catalog_entry(const std::string& shard_template, const std::string& ns, const std::string& slug,
                                    const manifest::CatalogEntry& entry) {
  // The record is counted before any check, so a record rejected for its path still appears in
  // record_count.
  ++report_.record_count;
  const std::string key = manifest::format_shard_key(ns, entry.file_id);
  const std::string h = manifest::hex_lower(entry.sha256_prefix);
  const std::string shard = paths::expand_shard_template(shard_template, h);
  // The path is built from the template and the hash. If it leads outside, the template is
  // reported once for the whole run, through template_reported_.
  if (!is_contained(shard)) {
    if (!template_reported_) {
      problem(kManifestPath, fmt::format("shard_url_template \"{}\" leads outside the directory", shard_template));
      template_reported_ = true;
    }
    tick(0);
    return;
  }

  const bool first_use = !used(shard);
  const ShardFileInfo& file = shard_file(shard, entry.size);
  if (first_use) ++report_.shard_count;
  if (file.present) {
    if (file.size != entry.size) {
      problem(shard, fmt::format("size {}, catalog says {} for {}", file.size, entry.size, key));
    }
    // Only the first sha256_prefix.size() bytes of the digest are compared with the catalog entry.
    // content_reported_ reports each file's mismatch once.
    if (file.hashed && !std::equal(entry.sha256_prefix.begin(), entry.sha256_prefix.end(), file.digest.begin()) &&
        content_reported_.insert(shard).second) {
      problem(shard, fmt::format("content SHA-256 begins {}, its name and catalog entry say {}",
                                 manifest::hex_lower(std::span(file.digest).first<16>()), h));
    }
  }

  // Links are checked only when the source has a local folder that opened as root_.
  if (root_) verify_link(slug, entry.file_id, paths::link_target(h), shard, file);
  tick(file.size);
}

void Verifier::verify_link(const std::string& slug, uint32_t file_id, const std::string& expected_target,
                           const std::string& shard_path, const ShardFileInfo& shard) {
  // Each link examined is counted, whether or not it turns out to be broken.
  ++report_.link_count;
  const std::string link = paths::link_path(slug, file_id);
  std::string target;
  auto lst = root_->stat_link(link, &target);
  if (!lst) {
    problem(link, lst.error().missing ? std::string("link missing") : lst.error().what);
    return;
  }
  // stat_link does not follow the link, so a regular file or folder sitting at the link's path is
  // caught here.
  if (!S_ISLNK(lst->st_mode)) {
    problem(link, "is not a symbolic link");
    return;
  }
  // The target text must match exactly; a different spelling that leads to the same file is still
  // reported.
  if (target != expected_target) {
    problem(link, fmt::format("link target \"{}\", expected \"{}\"", target, expected_target));
    return;
  }
  // Followed beneath the folder only: a link loop or a way out through a
  // linked folder is reported, not taken.
  auto via_link = root_->stat_following(link);
  if (!via_link) {
    problem(link, fmt::format("dangling link: target \"{}\" {}", target,
                              via_link.error().missing ? std::string("does not exist") : via_link.error().what));
    return;
  }
  // Without a readable shard there is nothing to compare; the shard's own failure has already been
  // reported by shard_file.
  if (!shard.present) return;
  auto direct = root_->stat_following(shard_path);
  // Identity is the device and inode pair. If the direct stat fails, no problem is added here.
  if (direct && (direct->st_dev != via_link->st_dev || direct->st_ino != via_link->st_ino)) {
    problem(link, fmt::format("resolves to a different file than {}", shard_path));
  }
}

}  // namespace dist::verify_checks
