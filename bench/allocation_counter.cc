/*
 * Replaces every global operator new and delete so that each allocation, on any thread, adds one
 * to a process-wide atomic counter that allocations_so_far reads. Plain forms allocate with malloc
 * and aligned forms with posix_memalign. Throwing forms turn a null result into std::bad_alloc,
 * and nothrow forms hand the null back. Every delete form frees with free.
 */
#include "allocation_counter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace tarvo::bench {

namespace {

// Relaxed is enough: the benchmark reads the count between calls on one thread, after OpenCV's
// workers have finished their part of the call.
std::atomic<uint64_t> allocation_count{0};

void* allocate(std::size_t size) {
  // Counted before the allocation is tried, so a failed request still adds one.
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null; operator new must not.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  void* memory = nullptr;
  // posix_memalign needs an alignment that is a multiple of sizeof(void*); with 8-byte pointers a
  // requested alignment of 4 becomes 8.
  const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  // A size of 0 becomes 1 so that success yields a real pointer; on failure the content of memory
  // is not relied on, and null is returned instead.
  if (posix_memalign(&memory, align, size == 0 ? 1 : size) != 0) return nullptr;
  return memory;
}

}  // namespace

// Callers take the difference of two reads taken before and after the work to count.
uint64_t allocations_so_far() { return allocation_count.load(std::memory_order_relaxed); }

}  // namespace tarvo::bench

// The replaced global allocation functions: every form counts, and every form of delete frees
// with free(), which serves malloc and posix_memalign alike.

void* operator new(std::size_t size) {
  // The null check covers malloc failing; the counter has already been bumped.
  if (void* memory = tarvo::bench::allocate(size)) return memory;
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
  if (void* memory = tarvo::bench::allocate(size)) return memory;
  throw std::bad_alloc();
}

// Null from allocate passes straight through, as nothrow callers expect.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return tarvo::bench::allocate(size); }

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return tarvo::bench::allocate(size); }

void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* memory = tarvo::bench::allocate_aligned(size, alignment)) return memory;
  throw std::bad_alloc();
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
  if (void* memory = tarvo::bench::allocate_aligned(size, alignment)) return memory;
  throw std::bad_alloc();
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return tarvo::bench::allocate_aligned(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return tarvo::bench::allocate_aligned(size, alignment);
}

// free ignores null, so deleting null does nothing; the size and alignment arguments of the other
// forms are unused.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
