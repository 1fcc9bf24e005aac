// Slot benchmark (not a test): verification of a 1 GiB set of slot files against SHA-256 on as
// many cores at once as verification may use (four, or the usable cores when fewer), and a
// component download from the local test feed against the plain loopback speed of the same
// feed, both measured in this run.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/random_id.h"
#include "helper/distribution/distribution.h"
#include "helper/distribution/feed_reader.h"
#include "helper/slots/download.h"
#include "helper/slots/file_digest.h"
#include "helper/slots/slot_check.h"
#include "helper/slots/storage_ops.h"
#include "testing/test_feed.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qx;
using namespace qx::helper;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<char> random_bytes(std::size_t size, unsigned seed) {
  std::vector<char> data(size);
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = random();
    std::copy_n(reinterpret_cast<const char*>(&v), 8, data.data() + i);
  }
  return data;
}

void write_file(const fs::path& path, const std::vector<char>& data, std::size_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (std::size_t done = 0; done < size;)
    done += static_cast<std::size_t>(::write(fd, data.data() + done, size - done));
  ::close(fd);
}

// One core's SHA-256 speed in bytes per second, over data already in memory.
double one_core_sha256(const std::vector<char>& data, int rounds = 3) {
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    Sha256 sha;
    sha.update({data.data(), data.size()});
    (void)sha.finish();
    best = std::max(best, static_cast<double>(data.size()) / seconds_since(start));
  }
  return best;
}

// The processors this process may run on.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// SHA-256 on `threads` cores at once: each thread hashes its share of `total` bytes from the
// block in memory, the most verification on as many threads can reach. Bytes per second.
double parallel_sha256(const std::vector<char>& block, unsigned threads, std::size_t total) {
  const std::size_t each = total / threads;
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (std::size_t done = 0; done < each; done += block.size()) {
        Sha256 sha;
        sha.update({block.data(), std::min(block.size(), each - done)});
        (void)sha.finish();
      }
    });
  for (auto& w : workers) w.join();
  return static_cast<double>(each * threads) / seconds_since(start);
}

// Verification of a 1 GiB slot: files of 1 to 64 MiB in a few folders, against SHA-256 of as
// many bytes on `threads` cores at once; rounds alternate, so a change in the machine's load
// touches both sides. The ratio.
double verification_ratio(const fs::path& base, const std::vector<char>& block, unsigned threads,
                          double core_speed, const StopSignal& stop) {
  Package slot_component;
  slot_component.name = "backend";
  slot_component.files.emplace();
  const fs::path slot = base / "slot";
  std::size_t total = 0;
  for (int i = 0; total < (std::size_t{1} << 30); ++i) {
    const std::size_t size = std::min<std::size_t>((std::size_t{1} << 20) * (1 + (i * 7) % 64),
                                                   (std::size_t{1} << 30) - total);
    const std::string name =
        "_internal/part" + std::to_string(i % 8) + "/data" + std::to_string(i) + ".bin";
    write_file(slot / name, block, size);
    slot_component.files->push_back(
        {name, static_cast<std::int64_t>(size), sha256_hex({block.data(), size})});
    total += size;
  }
  (void)ValidSlot(slot, slot_component, stop);  // the files in the page cache, as on a warm run
  double verify_speed = 0;
  double reference = 0;
  for (int round = 0; round < 3; ++round) {
    reference = std::max(reference, parallel_sha256(block, threads, total));
    const auto start = Clock::now();
    auto valid = ValidSlot(slot, slot_component, stop);
    const double elapsed = seconds_since(start);
    if (!valid || !*valid) {
      std::fprintf(stderr, "the benchmark slot did not verify\n");
      return -1;
    }
    verify_speed = std::max(verify_speed, static_cast<double>(total) / elapsed);
  }
  fs::remove_all(slot);
  const double ratio = verify_speed / reference;
  std::printf(
      "slot verification of %zu MiB: %.0f MiB/s, SHA-256 on %u cores at once %.0f MiB/s, "
      "ratio %.2f (goal >= 0.80)\n",
      total >> 20, verify_speed / (1 << 20), threads, reference / (1 << 20), ratio);
  std::printf("  %u times one core's SHA-256: %.0f MiB/s, ratio %.2f\n", threads,
              threads * core_speed / (1 << 20), verify_speed / (threads * core_speed));
  return ratio;
}

// Download of a 512 MiB archive from the local feed, against the same reads from the same
// feed server by the same client into a sink that keeps nothing: rounds alternate, so a
// change in the machine's load touches both sides. The ratio.
double download_ratio(const fs::path& base, const std::shared_ptr<StopSignal>& stop) {
  const std::size_t archive_size = std::size_t{512} << 20;
  const fs::path feed = base / "feed";
  fs::create_directories(feed);
  const std::vector<char> archive = random_bytes(archive_size, 11);
  Package component;
  component.name = "postgres";
  component.bytes = static_cast<std::int64_t>(archive_size);
  component.sha256 = sha256_hex({archive.data(), archive.size()});
  component.url = "postgres-" + component.sha256 + ".zip";
  write_file(feed / component.url, archive, archive_size);
  qx::testing::FeedServer server(feed);
  auto distribution = Distribution::create(base / "Desktop2", server.loopback_url(), "development",
                                           std::string(64, 'A'), stop);
  if (!distribution) return -1;

  const fs::path cache = base / "Desktop2" / "Downloads";
  double loopback_speed = 0;
  double download_speed = 0;
  double core_speed = 0;
  for (int round = 0; round < 5; ++round) {
    core_speed = std::max(core_speed, one_core_sha256(archive, 1));

    FeedSink discard{[](bool) { return success(); },
                     [](std::span<const char>) { return success(); }};
    auto start = Clock::now();
    if (!distribution->Open(component.url, 0, discard)) return -1;
    loopback_speed = std::max(loopback_speed, archive_size / seconds_since(start));

    fs::remove_all(cache);
    fs::create_directories(cache);
    DownloadHooks hooks{[](const std::string&, const std::string&, std::int64_t, std::int64_t,
                           double) { return success(); },
                        [](const fs::path& p) { return FreeBytes(p); }};
    start = Clock::now();
    auto done = Download(*distribution, component, cache / (component.sha256 + ".zip"), hooks);
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      return -1;
    }
    download_speed = std::max(download_speed, archive_size / seconds_since(start));
  }
  fs::remove_all(feed);
  fs::remove_all(cache);
  const double ratio = download_speed / loopback_speed;
  std::printf("download of %zu MiB: %.0f MiB/s, loopback %.0f MiB/s, ratio %.2f (goal >= 0.90)\n",
              archive_size >> 20, download_speed / (1 << 20), loopback_speed / (1 << 20), ratio);
  // A verified download cannot outrun one core's SHA-256: the digest is one sequential pass.
  std::printf(
      "  one core SHA-256 of the archive in the same rounds: %.0f MiB/s, against loopback "
      "%.2f (the most a verified download reaches)\n",
      core_speed / (1 << 20), core_speed / loopback_speed);
  return ratio;
}

}  // namespace

int main(int argc, char** argv) {
  // "verify" or "download" runs only that half.
  const std::string only = argc > 1 ? argv[1] : "";
  const fs::path base = fs::temp_directory_path() / ("qx-slots-bench-" + random_guid_hex().value());
  const auto stop = std::make_shared<StopSignal>();
  const std::vector<char> block = random_bytes(64 << 20, 7);
  const double core_speed = one_core_sha256(block);
  // Verification hashes on at most four threads: the measure is four cores, or the usable
  // cores when there are fewer.
  const unsigned cores = usable_cores();
  const unsigned threads = std::min(cores, 4u);
  std::printf(
      "usable cores: %u, verification threads: %u (helper: %u), one core SHA-256: %.0f MiB/s\n",
      cores, threads, hashing_threads(), core_speed / (1 << 20));
  std::fflush(stdout);
  bool ok = true;
  if (only != "download") ok = verification_ratio(base, block, threads, core_speed, *stop) >= 0;
  if (ok && only != "verify") ok = download_ratio(base, stop) >= 0;
  fs::remove_all(base);
  return ok ? 0 : 1;
}
