// The identity of the running executable: version, source revision and build time, fixed when the
// executable is built. Printed at start-up, carried in the node's directory row and in the metrics.
#pragma once

#include <string>
#include <string_view>

namespace kelvarin::server::build_info {

std::string_view version();  // "0.1.0"
std::string_view sha();      // the first 12 hexadecimal digits of the source revision
std::string_view built();    // "YYYY-MM-DD HH:MM UTC"

// "{version}@{sha} built {built}".
std::string line();

}  // namespace kelvarin::server::build_info
