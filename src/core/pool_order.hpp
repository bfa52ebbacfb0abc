#pragma once
// A oneTBB built without ThreadSanitizer (Debian's) hides from it that a pool task starts after the
// code that spawned it and finishes before the wait for it returns, and it reports the caller's
// data as raced. These marks state that ordering there. They compile to nothing without the
// sanitizer, and also against a oneTBB built with it (TRELM_TBB_INSTRUMENTED, as
// scripts/sanitize.sh builds): TSan then sees TBB's own ordering, and a mark could only add order
// that TBB does not give (the global one orders every task after every earlier one) and so hide a
// race between two tasks.
//
// pool_publish(mark) makes the caller's writes so far visible to every thread that later calls
// pool_observe(mark) on the same mark. The forms without an argument use one global mark, for a
// task that must not read anything (not even its captures) before its first mark.
//
// pool_for and pool_reduce are tbb::parallel_for and tbb::parallel_reduce with the marks in place;
// code that runs work on the pool goes through them.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <concepts>
#include <optional>

namespace trelm {

#if defined(__SANITIZE_THREAD__) && !defined(TRELM_TBB_INSTRUMENTED)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline char pool_mark;
inline void pool_publish(void* mark) { __tsan_release(mark); }
inline void pool_observe(void* mark) { __tsan_acquire(mark); }
inline void pool_publish() { __tsan_release(&pool_mark); }
inline void pool_observe() { __tsan_acquire(&pool_mark); }
#else
inline void pool_publish(void*) {}
inline void pool_observe(void*) {}
inline void pool_publish() {}
inline void pool_observe() {}
#endif

// The range form only: tbb::parallel_for(first, last, f) keeps a reference to the caller's f, whose
// captures a task would read before its first mark; the range form runs on TBB's own copy.
template <class Range, class Body, class... Partitioner>
  requires(!std::integral<Range>)
void pool_for(const Range& range, const Body& body, const Partitioner&... partitioner) {
  int started = 0, finished = 0;
  pool_publish(&started);
  tbb::parallel_for(
      range,
      [&](const Range& r) {
        pool_observe(&started);
        body(r);
        pool_publish(&finished);
      },
      partitioner...);
  pool_observe(&finished);
}

// body(i) for every i in [first, last).
template <std::integral Index, class Body>
void pool_for(Index first, Index last, const Body& body) {
  pool_for(tbb::blocked_range<Index>(first, last), [&](const tbb::blocked_range<Index>& r) {
    for (Index i = r.begin(); i != r.end(); ++i) body(i);
  });
}

// A split body reads the one it splits from before it could read a mark of this call, so the
// bodies order themselves through the global mark.
template <class Range, class Body>
void pool_reduce(const Range& range, Body& body) {
  struct Marked {
    // TBB builds split bodies in memory that another thread used last and hands it over unseen:
    // observe before any member is written there, publish after the last one is destroyed.
    struct Fence {
      Fence() { pool_observe(); }
      ~Fence() { pool_publish(); }
    } fence;
    Body* body;
    std::optional<Body> split_off;
    explicit Marked(Body& b) : body(&b) {}
    Marked(Marked& o, tbb::split) : body(nullptr) {
      body = &split_off.emplace(*o.body, tbb::split{});
      pool_publish();
    }
    void operator()(const Range& r) {
      pool_observe();
      (*body)(r);
      pool_publish();
    }
    void join(Marked& o) {
      pool_observe();
      body->join(*o.body);
      pool_publish();
    }
  };
  Marked marked(body);
  pool_publish();
  tbb::parallel_reduce(range, marked);
  pool_observe();
}

}  // namespace trelm
