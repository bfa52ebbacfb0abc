#pragma once
// oneTBB ships uninstrumented, so ThreadSanitizer cannot see that a pool task starts after the
// code that spawned it and finishes before the wait for it returns, and reports the caller's data
// as raced. These marks state that ordering; without the sanitizer they compile to nothing.
namespace trelm::hnsw {

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void pool_publish(void* mark) { __tsan_release(mark); }
inline void pool_observe(void* mark) { __tsan_acquire(mark); }
#else
inline void pool_publish(void*) {}
inline void pool_observe(void*) {}
#endif

}  // namespace trelm::hnsw
