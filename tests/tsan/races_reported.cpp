// Deliberate data races in our own code, in each place where TBB's pool runs it: scripts/sanitize.sh
// runs every case under ThreadSanitizer and fails unless each one is reported. A suppression or
// ordering mark added for TBB's sake must never be able to silence a race on our memory, however
// it matches (a frame of our stack, of the other access's, of a thread's creation or of the
// block's allocation), so the cases cover the calling thread and a worker on either side,
// parallel_for and parallel_reduce bodies, a reduce join, atomics raced through a plain alias,
// and an earlier access whose stack is too old to restore.
//   tsan_races --list | tsan_races CASE
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <sys/types.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "core/pool_order.hpp"

namespace {

enum class Pool { pool_for, pool_reduce, tbb_for, tbb_reduce };
enum class Place { caller, worker, thread, join };
enum class Kind {
  plain,             // a plain int written, then read
  atomic_load,       // a std::atomic<int> written through a plain alias, then loaded
  atomic_alias,      // a std::atomic<int> loaded, then written by memcpy
  pid_load,          // a std::atomic<pid_t> written through a plain alias, then loaded
  heap_atomic_load,  // atomic_load on a block allocated just before (by the first side)
};

struct Case {
  const char* name;
  Pool pool;
  Place first, second;
  Kind kind;
  bool lost;  // the first side then runs long enough that its access's stack cannot be restored
};

constexpr Case kCases[] = {
    {"pool_for.plain.worker_then_caller", Pool::pool_for, Place::worker, Place::caller, Kind::plain, false},
    {"pool_for.plain.caller_then_worker", Pool::pool_for, Place::caller, Place::worker, Kind::plain, false},
    {"pool_for.plain.worker_then_thread", Pool::pool_for, Place::worker, Place::thread, Kind::plain, false},
    {"pool_for.atomic_load.worker_then_caller", Pool::pool_for, Place::worker, Place::caller, Kind::atomic_load, false},
    {"pool_for.atomic_load.caller_then_worker", Pool::pool_for, Place::caller, Place::worker, Kind::atomic_load, false},
    {"pool_for.atomic_alias.worker_then_caller", Pool::pool_for, Place::worker, Place::caller, Kind::atomic_alias, false},
    {"pool_for.heap_atomic_load.caller_then_worker", Pool::pool_for, Place::caller, Place::worker, Kind::heap_atomic_load, false},
    {"pool_reduce.plain.worker_then_caller", Pool::pool_reduce, Place::worker, Place::caller, Kind::plain, false},
    {"pool_reduce.plain.caller_then_worker", Pool::pool_reduce, Place::caller, Place::worker, Kind::plain, false},
    {"pool_reduce.atomic_load.worker_then_caller", Pool::pool_reduce, Place::worker, Place::caller, Kind::atomic_load, false},
    {"pool_reduce.atomic_load.caller_then_worker", Pool::pool_reduce, Place::caller, Place::worker, Kind::atomic_load, false},
    {"pool_reduce.pid_load.caller_then_worker", Pool::pool_reduce, Place::caller, Place::worker, Kind::pid_load, false},
    {"pool_reduce.atomic_load.thread_then_join", Pool::pool_reduce, Place::thread, Place::join, Kind::atomic_load, false},
    {"pool_reduce.atomic_load.caller_lost_then_worker", Pool::pool_reduce, Place::caller, Place::worker, Kind::atomic_load, true},
    {"pool_reduce.atomic_load.worker_lost_then_caller", Pool::pool_reduce, Place::worker, Place::caller, Kind::atomic_load, true},
    {"tbb_for.plain.worker_then_caller", Pool::tbb_for, Place::worker, Place::caller, Kind::plain, false},
    {"tbb_for.atomic_load.caller_then_worker", Pool::tbb_for, Place::caller, Place::worker, Kind::atomic_load, false},
    {"tbb_reduce.plain.caller_then_worker", Pool::tbb_reduce, Place::caller, Place::worker, Kind::plain, false},
    {"tbb_reduce.atomic_load.worker_then_caller", Pool::tbb_reduce, Place::worker, Place::caller, Kind::atomic_load, false},
};

const Case* the_case;
std::thread::id calling_thread;

// The raced memory. Zero-initialised globals: nothing writes them before the race itself.
int race_plain;
std::atomic<int> race_atomic;
std::atomic<pid_t> race_pid;
std::atomic<std::atomic<int>*> race_block;

// The two sides order themselves only through relaxed atomics, which give ThreadSanitizer no
// happens-before edge: the accesses below are unordered for it, as they are for the hardware.
std::atomic<int> leaves_started, first_done, first_taken, second_taken;

void wait_for(const std::atomic<int>& flag, int value, const char* what) {
  const auto start = std::chrono::steady_clock::now();
  while (flag.load(std::memory_order_relaxed) < value) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
      std::fprintf(stderr, "tsan_races: %s: no %s\n", the_case->name, what);
      std::_Exit(2);
    }
    std::this_thread::yield();
  }
}

__attribute__((noinline)) void touch(int* p, int i) { p[i] = i; }

// More distinct accesses than the longest history keeps, so that the earlier access's stack is lost.
__attribute__((noinline)) void outlive_history() {
  constexpr int n = 16 << 20;
  int* big = static_cast<int*>(std::malloc(sizeof(int) * n));
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < n; ++i) touch(big, i);
  std::free(big);
}

__attribute__((noinline)) void first_access() {
  int one = 1;
  switch (the_case->kind) {
    case Kind::plain: race_plain = 1; break;
    case Kind::atomic_load: std::memcpy(static_cast<void*>(&race_atomic), &one, sizeof one); break;
    case Kind::atomic_alias: (void)race_atomic.load(std::memory_order_relaxed); break;
    case Kind::pid_load: *reinterpret_cast<pid_t*>(&race_pid) = 1; break;
    case Kind::heap_atomic_load: {
      auto* block = static_cast<std::atomic<int>*>(std::malloc(sizeof(std::atomic<int>)));
      std::memcpy(static_cast<void*>(block), &one, sizeof one);
      race_block.store(block, std::memory_order_relaxed);
      break;
    }
  }
}

__attribute__((noinline)) int second_access() {
  int one = 1, seen = 0;
  switch (the_case->kind) {
    case Kind::plain: seen = race_plain; break;
    case Kind::atomic_load: seen = race_atomic.load(std::memory_order_relaxed); break;
    case Kind::atomic_alias: std::memcpy(static_cast<void*>(&race_atomic), &one, sizeof one); break;
    case Kind::pid_load: seen = race_pid.load(std::memory_order_relaxed); break;
    case Kind::heap_atomic_load: seen = race_block.load(std::memory_order_relaxed)->load(std::memory_order_relaxed); break;
  }
  return seen;
}

void act(Place here) {
  if (the_case->first == here && first_taken.exchange(1, std::memory_order_relaxed) == 0) {
    first_access();
    if (the_case->lost) outlive_history();
    first_done.store(1, std::memory_order_relaxed);
  }
  if (the_case->second == here && second_taken.exchange(1, std::memory_order_relaxed) == 0) {
    wait_for(first_done, 1, "first access");
    std::printf("tsan_races: read %d\n", second_access());
  }
}

// One of the two halves of the range: each waits for the other, so one runs on the calling
// thread and the other on a worker.
void leaf() {
  leaves_started.fetch_add(1, std::memory_order_relaxed);
  wait_for(leaves_started, 2, "second leaf on a worker");
  act(std::this_thread::get_id() == calling_thread ? Place::caller : Place::worker);
}

struct Sum {
  int total = 0;
  Sum() = default;
  Sum(Sum&, tbb::split) {}
  void operator()(const tbb::blocked_range<int>& r) {
    leaf();
    total += static_cast<int>(r.size());
  }
  void join(Sum& other) {
    act(Place::join);
    total += other.total;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    for (const Case& c : kCases) std::printf("%s\n", c.name);
    return 0;
  }
  for (const Case& c : kCases)
    if (argc == 2 && std::string_view(argv[1]) == c.name) the_case = &c;
  if (!the_case) {
    std::fprintf(stderr, "usage: %s --list | CASE\n", argv[0]);
    return 2;
  }
  calling_thread = std::this_thread::get_id();
  std::thread other([] { act(Place::thread); });
  const tbb::blocked_range<int> halves(0, 2, 1);
  const auto body = [](const tbb::blocked_range<int>&) { leaf(); };
  Sum sum;
  // Each half waits for the other, so the calling thread needs a worker beside it. On one CPU
  // TBB's default is no worker at all, and an arena with no slot for one; ask for both, on every
  // machine alike.
  tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, 2);
  tbb::task_arena arena(2);
  arena.execute([&] {
    switch (the_case->pool) {
      case Pool::pool_for: trelm::pool_for(halves, body, tbb::simple_partitioner{}); break;
      case Pool::pool_reduce: trelm::pool_reduce(halves, sum); break;
      case Pool::tbb_for: tbb::parallel_for(halves, body, tbb::simple_partitioner{}); break;
      case Pool::tbb_reduce: tbb::parallel_reduce(halves, sum, tbb::simple_partitioner{}); break;
    }
  });
  other.join();
  if (!second_taken.load()) {
    std::fprintf(stderr, "tsan_races: %s: the second access never ran\n", the_case->name);
    return 2;
  }
  return 0;
}
