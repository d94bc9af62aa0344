// How the node's processes configure the C library's allocator, once, before any thread starts.
#pragma once

namespace kelvarin::common {

// glibc's allocator with two arenas and a fixed 128 KiB threshold above which a block is mapped
// and, once freed, unmapped at once. Does nothing on other C libraries.
//
// With one arena per thread (up to eight per core), memory that one thread allocates and another
// frees (memtable chunks filled by writers and dropped by flush threads, blocks read by one reader
// and dropped by another) stays held by the first thread's arena, and the storage engine's resident
// memory grew to several times what it used. Left to itself, glibc also raises the threshold to the
// size of the largest mapped block freed so far, after which 256 KiB memtable chunks come from the
// arenas' heaps and stay resident there long after their memtable is gone. Two arenas held the
// least at peak of the allocators measured (glibc default, glibc with two arenas, jemalloc,
// mimalloc) on the engine's benchmark, at throughput within the measurements' noise; the fixed
// threshold took that benchmark's peak down by another 10-40%.
void configure_allocator();

}  // namespace kelvarin::common
