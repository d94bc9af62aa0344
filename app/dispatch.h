// Process entry: selects a command by the first argument and turns its outcome into the exit
// status. Help texts come from the command model.
#pragma once

#include <span>
#include <string>

namespace kelvarin::app {

// Runs the command named by args[0] with the rest; returns the exit status.
int dispatch(std::span<const std::string> args);

}  // namespace kelvarin::app
