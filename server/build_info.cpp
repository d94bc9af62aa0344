#include "server/build_info.h"

#include <fmt/format.h>

// Written at build time (build_info.cmake) into the build tree.
namespace kelvarin::server::build_info::data {
extern const char kVersion[];
extern const char kSha[];
extern const char kBuilt[];
}  // namespace kelvarin::server::build_info::data

namespace kelvarin::server::build_info {

std::string_view version() { return data::kVersion; }
std::string_view sha() { return data::kSha; }
std::string_view built() { return data::kBuilt; }

std::string line() { return fmt::format("{}@{} built {}", version(), sha(), built()); }

}  // namespace kelvarin::server::build_info
