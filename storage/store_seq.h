// Where the data store's commits stand, for code that must know whether anything committed
// between two moments.
#pragma once

#include <cstdint>

namespace kelvarin::storage {

class Store;

// The newest sequence a transaction begun now would read at: it moves with every commit.
uint64_t visible_seq(const Store& store);

// The newest sequence any commit has taken so far (visible or still being committed): once
// visible_seq reaches it, every commit made before this call can be read by every thread.
uint64_t assigned_seq(const Store& store);

// Waits until every commit made before this call can be read by every thread (visible_seq has
// reached assigned_seq). A thread reads its own commit at once, while others see it only once
// every commit numbered before it has finished; the commits waited for are already being made.
void wait_until_visible(const Store& store);

// The oldest sequence an open transaction or snapshot still reads at (versions it may see cannot
// be removed); visible_seq when none is open.
uint64_t oldest_read_seq(const Store& store);

}  // namespace kelvarin::storage
