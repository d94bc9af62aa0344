// `kelvarin serve`: layers the configuration file, the environment and the options, refuses
// anything that would start a node other than the one asked for, and then runs the node shape.
#pragma once

#include <span>
#include <string>

namespace kelvarin::app {

// Runs `serve` with the arguments after the word and returns the exit status: 2 for a usage or
// configuration error (always before anything is bound, created or started), 1 for a runtime
// failure, 0 when the node stopped without an error.
int run_serve(std::span<const std::string> args);

}  // namespace kelvarin::app
