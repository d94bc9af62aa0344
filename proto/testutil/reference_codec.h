// The plain reflection walk of the canonical codec, the oracle the served codec is tested against.
#pragma once

#include <string>
#include <string_view>

#include "proto/canonical.h"

namespace kelvarin::proto::testutil {

std::string reference_encode(const google::protobuf::Message& m);
common::Status<CodecError> reference_decode(std::string_view bytes, google::protobuf::Message* out);

}  // namespace kelvarin::proto::testutil
