#pragma once
// oneTBB ships uninstrumented, so ThreadSanitizer cannot see that a pool task starts after the
// code that spawned it and finishes before the wait for it returns, and reports the caller's data
// as raced. These marks state that ordering; without the sanitizer they compile to nothing.
//
// pool_publish(mark) makes the caller's writes so far visible to every thread that later calls
// pool_observe(mark) on the same mark. The forms without an argument use one global mark, for a
// task that must not read anything (not even its captures) before its first mark.
namespace trelm::hnsw {

#if defined(__SANITIZE_THREAD__)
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

}  // namespace trelm::hnsw
