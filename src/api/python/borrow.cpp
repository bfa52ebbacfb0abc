/*
 * Keeps this process's id in an atomic, read without a system call and taken again in each child
 * made by fork().
 */
#include "api/python/borrow.hpp"

#include <pthread.h>

#include <atomic>

namespace trelm::py {

namespace {

std::atomic<pid_t> cached_pid{0};

void take_pid() { cached_pid.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t current_pid() {
  // The static initialiser runs once, so the fork handler is registered only once.
  static const bool watched = [] {
    take_pid();
    ::pthread_atfork(nullptr, nullptr, take_pid);
    return true;
  }();
  (void)watched;
  return cached_pid.load(std::memory_order_relaxed);
}

}  // namespace trelm::py
