// The schema that the node serves through gRPC server reflection.
//
// The executable carries one encoded google.protobuf.FileDescriptorSet, made at build time from
// the served schema files with everything they import and with their source comments, so that a
// reflection client sees the same documentation as the schema files. Both reflection protocol
// versions serve this one set.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvarin::proto {

// The served schema files, in the order in which the set holds them.
std::span<const std::string_view> served_file_names();

// The encoded descriptor set: one file entry per name of served_file_names(), in that order. The
// bytes live for the whole process.
std::span<const uint8_t> served_descriptor_set();

}  // namespace kelvarin::proto
