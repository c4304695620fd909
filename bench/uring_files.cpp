// bench-uring-files: does io_uring create many small files faster than plain
// threads on this machine? Writes the same set of files (sizes like shard
// bodies) under 256 prefix folders three ways, each into a fresh folder,
// untimed cleanup in between, and prints one line per way:
//
//   threads-1   open/write/close on one thread
//   threads-N   the same spread over N threads, each owning whole folders
//   uring       one thread driving an io_uring: batches of openat, then the
//               writes, then the closes, each batch submitted at once
//
//   bench-uring-files --out-dir DIR [--files F] [--threads N] [--batch B] [--rounds R]
//
// Each way runs R rounds (default 3) in turn (1, N, uring, 1, N, uring, ...),
// with syncfs before each round, untimed; the medians are printed, of the
// creation alone and of creation plus one syncfs.
#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/parallel.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "bench-uring-files: %s\n", text.c_str());
  std::exit(1);
}

struct Job {
  std::string path;
  const std::vector<uint8_t>* body;
};

void write_file(const Job& job) {
  const int fd = ::open(job.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) die("create " + job.path + ": " + std::strerror(errno));
  if (::write(fd, job.body->data(), job.body->size()) != static_cast<ssize_t>(job.body->size())) die("write");
  ::close(fd);
}

// Files grouped by prefix folder; folder paths alongside.
struct Plan {
  std::vector<std::string> folders;
  std::vector<std::vector<Job>> by_folder;
};

Plan plan(const std::string& root, const std::vector<std::vector<uint8_t>>& bodies) {
  Plan p;
  p.folders.resize(256);
  p.by_folder.resize(256);
  std::mt19937_64 rng(7);
  for (size_t f = 0; f < 256; ++f) {
    char name[8];
    std::snprintf(name, sizeof name, "/%02zx", f);
    p.folders[f] = root + name;
  }
  for (size_t i = 0; i < bodies.size(); ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "/%016llx%016llx.bin", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(i));
    const size_t f = i % 256;
    p.by_folder[f].push_back(Job{p.folders[f] + name, &bodies[i]});
  }
  return p;
}

void make_folders(const std::string& root, const Plan& p) {
  ::mkdir(root.c_str(), 0777);
  for (const std::string& f : p.folders) {
    if (::mkdir(f.c_str(), 0777) != 0) die("mkdir " + f + ": " + std::strerror(errno));
  }
}

void by_threads(const Plan& p, unsigned threads) {
  (void)common::for_each_index<int>(threads, p.by_folder.size(), [&](size_t f) -> std::expected<void, int> {
    for (const Job& job : p.by_folder[f]) write_file(job);
    return {};
  });
}

void check(int res, const char* what) {
  if (res < 0) die(std::string(what) + ": " + std::strerror(-res));
}

void by_uring(const Plan& p, unsigned batch) {
  io_uring ring;
  check(io_uring_queue_init(batch, &ring, 0), "io_uring_queue_init");
  std::vector<const Job*> all;
  for (const auto& folder : p.by_folder) {
    for (const Job& job : folder) all.push_back(&job);
  }
  std::vector<int> fds(batch);
  for (size_t start = 0; start < all.size(); start += batch) {
    const size_t n = std::min<size_t>(batch, all.size() - start);
    // openat x n
    for (size_t k = 0; k < n; ++k) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      io_uring_prep_openat(sqe, AT_FDCWD, all[start + k]->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                           0666);
      io_uring_sqe_set_data64(sqe, k);
    }
    check(io_uring_submit_and_wait(&ring, static_cast<unsigned>(n)), "submit openat");
    for (size_t k = 0; k < n; ++k) {
      io_uring_cqe* cqe;
      check(io_uring_wait_cqe(&ring, &cqe), "wait openat");
      check(cqe->res, "openat");
      fds[io_uring_cqe_get_data64(cqe)] = cqe->res;
      io_uring_cqe_seen(&ring, cqe);
    }
    // write x n
    for (size_t k = 0; k < n; ++k) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      const std::vector<uint8_t>& body = *all[start + k]->body;
      io_uring_prep_write(sqe, fds[k], body.data(), static_cast<unsigned>(body.size()), 0);
    }
    check(io_uring_submit_and_wait(&ring, static_cast<unsigned>(n)), "submit write");
    for (size_t k = 0; k < n; ++k) {
      io_uring_cqe* cqe;
      check(io_uring_wait_cqe(&ring, &cqe), "wait write");
      check(cqe->res, "write");
      io_uring_cqe_seen(&ring, cqe);
    }
    // close x n
    for (size_t k = 0; k < n; ++k) io_uring_prep_close(io_uring_get_sqe(&ring), fds[k]);
    check(io_uring_submit_and_wait(&ring, static_cast<unsigned>(n)), "submit close");
    for (size_t k = 0; k < n; ++k) {
      io_uring_cqe* cqe;
      check(io_uring_wait_cqe(&ring, &cqe), "wait close");
      check(cqe->res, "close");
      io_uring_cqe_seen(&ring, cqe);
    }
  }
  io_uring_queue_exit(&ring);
}

void sync_all(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) die("syncfs " + dir);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  size_t files = 20000;
  unsigned threads = 2;
  unsigned batch = 64;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--out-dir") out = value;
    else if (flag == "--files") files = std::strtoull(value, nullptr, 10);
    else if (flag == "--threads") threads = static_cast<unsigned>(std::atoi(value));
    else if (flag == "--batch") batch = static_cast<unsigned>(std::atoi(value));
    else if (flag == "--rounds") rounds = std::atoi(value);
    else die("unknown option " + std::string(flag));
  }
  if (out.empty() || threads < 1 || batch < 1 || rounds < 1) {
    die("usage: bench-uring-files --out-dir DIR [--files F] [--threads N] [--batch B] [--rounds R]");
  }
  // Body sizes spread like the sample data's (a few hundred bytes to ~16 KiB).
  std::mt19937_64 rng(1);
  std::vector<std::vector<uint8_t>> bodies(files);
  for (auto& body : bodies) {
    body.resize(256 + rng() % 16128);
    for (auto& byte : body) byte = static_cast<uint8_t>(rng());
  }

  std::filesystem::create_directories(out);
  struct Way {
    const char* name;
    std::vector<double> secs;       // creating the files
    std::vector<double> durable;    // creating them and one syncfs after
  };
  std::array<Way, 3> ways{{{"threads-1", {}, {}}, {"threads-N", {}, {}}, {"uring", {}, {}}}};
  for (int round = 0; round < rounds; ++round) {
    for (size_t w = 0; w < ways.size(); ++w) {
      const std::string root = out + "/run";
      std::filesystem::remove_all(root);
      const Plan p = plan(root, bodies);
      make_folders(root, p);
      sync_all(out);
      const auto start = Clock::now();
      if (w == 0) by_threads(p, 1);
      else if (w == 1) by_threads(p, threads);
      else by_uring(p, batch);
      ways[w].secs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      sync_all(out);
      ways[w].durable.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  std::filesystem::remove_all(out + "/run");
  for (Way& way : ways) {
    std::sort(way.secs.begin(), way.secs.end());
    std::sort(way.durable.begin(), way.durable.end());
    std::printf("%-10s %zu files, %u threads, batch %u: median %.3f s, with syncfs %.3f s\n", way.name, files,
                way.name[8] == 'N' ? threads : 1, batch, way.secs[way.secs.size() / 2],
                way.durable[way.durable.size() / 2]);
  }
  return 0;
}
