// A count of the heap allocations made through the global operator new, so that the benchmark
// can tell how many allocations a pass of the program makes beyond those of the OpenCV calls
// it consists of.
#pragma once

#include <cstdint>

namespace tarvo::bench {

// Number of calls of any form of the global operator new since the process started, on any
// thread. The count is all this binary's operator new does beyond allocating; OpenCV's pixel
// buffers come from its own allocator, but the header of every Mat allocation goes through
// operator new, so a Mat that is (re)allocated shows up here.
uint64_t allocations_so_far();

}  // namespace tarvo::bench
