// How the node's processes configure the C library's allocator, once, before any thread starts.
#pragma once

namespace kelvarin::common {

// glibc's allocator with one arena per processor (at least two) and a fixed 128 KiB threshold
// above which a block is mapped and, once freed, unmapped at once. Does nothing on other C
// libraries.
//
// With glibc's default of up to eight arenas per processor, memory that one thread allocates and
// another frees (memtable chunks filled by writers and dropped by flush threads, blocks read by
// one reader and dropped by another) stays held by the first thread's arena, and the storage
// engine's resident memory grew to several times what it used. Two arenas held the least, but
// every thread beyond the second then queues on an arena's lock: with eight threads, point reads
// spent about a third of their time waiting there and small read statements ran at half the rate.
// One arena per processor held about as much at peak as two on the engine's benchmark (within
// the spread between runs), and no two running threads need share one. Left to itself, glibc also
// raises the threshold to the size of the largest mapped block freed so far, after which 256 KiB
// memtable chunks come from the arenas' heaps and stay resident there long after their memtable is
// gone; the fixed threshold took that benchmark's peak down by another 10-40%.
void configure_allocator();

// The number of arenas configure_allocator sets.
int allocator_arenas();

}  // namespace kelvarin::common
