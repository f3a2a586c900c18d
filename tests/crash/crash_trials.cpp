// Runs the crash trials of every file kind (trials.h) and, with --disk, the
// full-disk and read-only cases on a small tmpfs (needs mount rights: run.sh
// runs it in a mount namespace of its own). Prints one line per kind; exits
// 1 when a file was lost, torn or left behind, or a disk case went wrong.
//
//   crash_trials [--trials N] [--kind NAME]... [--folder DIR] [--seed S] [--disk]
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "trials.h"

namespace tvk::crash {

std::vector<std::string> other_files(const fs::path& folder, const std::string& keep) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename() != keep) out.push_back(entry.path().filename().string());
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
  int trials = 0, lost = 0, torn = 0, leftover = 0, failed_writes = 0;
  int first_kept = 0;        // the kill left the first version the child wrote
  int temp_after_kill = 0;   // a temporary file was there right after the kill (the next write reuses it)
};

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

void fresh(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
}

// Mean time of one write, to spread the kills over the first few writes.
std::chrono::nanoseconds write_time(const FileKind& kind, const fs::path& folder) {
  fresh(folder);
  const auto t0 = Clock::now();
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) (void)kind.write(folder, i % kVersions);
  return (Clock::now() - t0) / kRounds;
}

Tally run_trials(const FileKind& kind, const fs::path& folder, int trials, std::mt19937_64& rng) {
  Tally t;
  const auto one = write_time(kind, folder);
  std::uniform_int_distribution<long long> delay_ns(0, 3 * one.count());
  for (int i = 0; i < trials; ++i) {
    fresh(folder);
    if (auto first = kind.write(folder, 0); !first) {
      if (++t.failed_writes <= 3) std::fprintf(stderr, "  %s: write: %s\n", kind.name.c_str(), first.message().c_str());
      continue;
    }
    int ready[2];
    if (::pipe(ready) != 0) { std::perror("pipe"); std::exit(2); }
    const pid_t child = fork();
    if (child < 0) { std::perror("fork"); std::exit(2); }
    if (child == 0) {
      ::close(ready[0]);
      for (int n = 1, round = 0;; n = n % (kVersions - 1) + 1, ++round) {
        if (auto w = kind.write(folder, n); !w) {
          std::fprintf(stderr, "  %s: write in the child: %s\n", kind.name.c_str(), w.message().c_str());
          _exit(3);
        }
        if (round == 0) (void)!::write(ready[1], "r", 1);
      }
    }
    // The delay counts from the end of the child's first write: the first
    // one after a fork is slow (copied pages), the later ones are alike.
    ::close(ready[1]);
    char byte;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    const auto wait_ns = delay_ns(rng);
    const auto until = Clock::now() + std::chrono::nanoseconds(wait_ns);
    while (Clock::now() < until) {
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ++t.trials;
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
      if (++t.failed_writes <= 3)
        std::fprintf(stderr, "  %s: the writer ended by itself (status %d)\n", kind.name.c_str(), status);
    }

    const Observed after_kill = kind.look(folder);
    if (!after_kill.version && !after_kill.torn) ++t.lost;
    if (after_kill.torn) ++t.torn;
    if (after_kill.version == 1) ++t.first_kept;
    if (!after_kill.strays.empty()) ++t.temp_after_kill;

    // The program's next write of the file, no sooner than a restarted
    // program could make it.
    if (kind.restart_delay) kind.restart_delay(folder);
    if (auto next_write = kind.write(folder, 0); !next_write) {
      if (++t.failed_writes <= 3)
        std::fprintf(stderr, "  %s: next write: %s\n", kind.name.c_str(), next_write.message().c_str());
      continue;
    }
    const Observed next = kind.look(folder);
    if (next.version != 0 || !next.strays.empty()) {
      ++t.leftover;
      if (t.leftover <= 3)
        std::fprintf(stderr, "  %s: after the next write: version %d, strays: %s\n", kind.name.c_str(),
                     next.version.value_or(-1), join(next.strays).c_str());
    }
  }
  return t;
}

// --- Full disk and read-only folder --------------------------------------------

bool check(bool ok, const std::string& kind, const char* what, std::string& failures) {
  if (!ok) failures += "  " + kind + ": " + what + "\n";
  return ok;
}

// Fills the file system of `folder` until nothing more fits.
void fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  for (int i = 0; i < 64; ++i) (void)!::write(fd, "x", 1);
  ::close(fd);
  for (int i = 0;; ++i) {  // and the inodes too, if there is a limit
    const fs::path p = file.parent_path() / ("inode-" + std::to_string(i));
    const int f = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (f < 0 || i > 64) { if (f >= 0) ::close(f); break; }
    ::close(f);
  }
}

bool disk_cases(const std::vector<FileKind>& kinds, const fs::path& base) {
  const fs::path mnt = base / "small-disk";
  fs::create_directories(mnt);
  if (::mount("tvk-trials", mnt.c_str(), "tmpfs", 0, "size=256k,nr_inodes=256,mode=0700") != 0) {
    std::printf("disk cases: cannot mount a tmpfs (%s); run through tests/crash/run.sh\n", std::strerror(errno));
    return false;
  }
  std::string failures;
  for (const auto& kind : kinds) {
    const fs::path folder = mnt / "kind";
    const fs::path filler_dir = mnt / "filler";
    fresh(folder);
    fs::create_directories(filler_dir);
    bool ok = check(kind.write(folder, 0).ok(), kind.name, "first write failed", failures);

    // Full disk: the write fails, the old version stays whole, nothing is left.
    fill(filler_dir / "fill");
    auto full = kind.write(folder, 3);
    ok &= check(!full, kind.name, "a write to a full disk reported success", failures);
    Observed o = kind.look(folder);
    ok &= check(o.version == 0, kind.name, "full disk: the old version did not stay", failures);
    ok &= check(o.strays.empty(), kind.name, ("full disk: left behind: " + join(o.strays)).c_str(), failures);
    fs::remove_all(filler_dir);
    ok &= check(kind.write(folder, 3).ok() && kind.look(folder).version == 3, kind.name,
                "no write after space came back", failures);

    // Read-only file system.
    ok &= check(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0, kind.name,
                "remount read-only failed", failures);
    auto ro = kind.write(folder, 5);
    ok &= check(!ro, kind.name, "a write to a read-only folder reported success", failures);
    o = kind.look(folder);
    ok &= check(o.version == 3 && o.strays.empty(), kind.name, "read-only: the old version did not stay alone",
                failures);
    ok &= check(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT, nullptr) == 0, kind.name, "remount failed",
                failures);
    std::printf("%-20s full disk: %s (%s)   read-only: %s (%s)\n", kind.name.c_str(), full ? "accepted" : "refused",
                full ? "-" : full.message().c_str(), ro ? "accepted" : "refused", ro ? "-" : ro.message().c_str());
    (void)ok;
  }
  ::umount(mnt.c_str());
  std::fputs(failures.c_str(), stdout);
  return failures.empty();
}

}  // namespace
}  // namespace tvk::crash

int main(int argc, char** argv) {
  using namespace tvk::crash;
  int trials = 1000;
  bool disk = false;
  std::vector<std::string> only;
  fs::path folder;
  uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) { std::fprintf(stderr, "%s needs a value\n", a.c_str()); std::exit(2); }
      return argv[++i];
    };
    if (a == "--trials") trials = std::stoi(next());
    else if (a == "--kind") only.push_back(next());
    else if (a == "--folder") folder = next();
    else if (a == "--seed") seed = std::stoull(next());
    else if (a == "--disk") disk = true;
    else { std::fprintf(stderr, "unknown argument %s\n", a.c_str()); return 2; }
  }
  std::vector<FileKind> kinds;
  for (auto& k : file_kinds()) {
    bool wanted = only.empty();
    for (const auto& o : only) wanted = wanted || o == k.name;
    if (wanted) kinds.push_back(std::move(k));
  }
  if (kinds.empty()) { std::fprintf(stderr, "no such file kind\n"); return 2; }
  const bool own_folder = folder.empty();
  if (own_folder) {
    // In memory where it can be: a kill does not depend on the disk (the
    // page cache outlives the process), and slow flushes would bunch the
    // kills into the flush. --folder puts the trials on a disk.
    char tmpl[] = "/dev/shm/tvk-crash-XXXXXX";
    if (!fs::is_directory("/dev/shm")) std::memcpy(tmpl, "/var/tmp", 8);
    if (!::mkdtemp(tmpl)) { std::perror("mkdtemp"); return 2; }
    folder = tmpl;
  }
  std::mt19937_64 rng(seed);
  std::printf("seed %llu, folder %s\n", static_cast<unsigned long long>(seed), folder.c_str());
  std::printf("%-20s %7s %5s %5s %8s %8s %11s %12s\n", "file kind", "trials", "lost", "torn", "leftover", "failed",
              "1st version", "temp at kill");
  bool clean = true;
  for (const auto& kind : kinds) {
    const Tally t = run_trials(kind, folder / "trials", trials, rng);
    std::printf("%-20s %7d %5d %5d %8d %8d %11d %12d\n", kind.name.c_str(), t.trials, t.lost, t.torn, t.leftover,
                t.failed_writes, t.first_kept, t.temp_after_kill);
    clean = clean && t.lost == 0 && t.torn == 0 && t.leftover == 0 && t.failed_writes == 0;
  }
  {
    // A writer that truncates and rewrites in place: the trials must catch it.
    FileKind control = single_file<std::string>(
        "(in place, control)", "control.json",
        [](const fs::path& target, const std::string& text) -> tvk::Result<void> {
          const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd < 0) return tvk::make_error(std::strerror(errno));
          for (char c : text) (void)!::write(fd, &c, 1);
          ::close(fd);
          return {};
        },
        [](int n) { return std::string(static_cast<std::size_t>(100 + n * 50), static_cast<char>('a' + n)); },
        [](const std::string& text) { return text; });
    const Tally t = run_trials(control, folder / "trials", std::max(50, trials / 4), rng);
    std::printf("%-20s %7d %5d %5d %8d %8d %11d %12d\n", control.name.c_str(), t.trials, t.lost, t.torn, t.leftover,
                t.failed_writes, t.first_kept, t.temp_after_kill);
    if (t.torn + t.lost == 0) {
      std::printf("the trials did not catch the in-place writer\n");
      clean = false;
    }
  }
  if (disk) clean = disk_cases(kinds, folder) && clean;
  if (own_folder) fs::remove_all(folder);
  return clean ? 0 : 1;
}
