// Request ids for scripts whose caller names none: 16 bytes shaped as a version-4 uuid, drawn from
// a generator of the calling thread.
#pragma once

#include <string>

namespace kelvarin::exec {

// A fresh id: unpredictable without the thread's key, never repeated by the thread, and
// independent of every other thread's and process's ids (a forked child draws a key of its own).
std::string new_request_id();

}  // namespace kelvarin::exec
