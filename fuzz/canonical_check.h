// The property both canonical-codec targets check: whatever the decoder accepts, the encoder
// writes as bytes the decoder accepts again and that encode to themselves.
#pragma once

#include <google/protobuf/message.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "proto/canonical.h"

namespace kelvarin::fuzz {

inline void check_canonical(const google::protobuf::Message& prototype, std::string_view bytes) {
  std::unique_ptr<google::protobuf::Message> m(prototype.New());
  if (!proto::decode_canonical(bytes, m.get())) return;
  const std::string once = proto::encode_canonical(*m);
  if (proto::canonical_size(*m) != once.size()) {
    std::fprintf(stderr, "%s: canonical_size disagrees with the encoding\n",
                 prototype.GetTypeName().c_str());
    std::abort();
  }
  std::unique_ptr<google::protobuf::Message> again(prototype.New());
  auto r = proto::decode_canonical(once, again.get());
  if (!r) {
    std::fprintf(stderr, "%s: own encoding refused: %s\n", prototype.GetTypeName().c_str(),
                 r.error().display().c_str());
    std::abort();
  }
  if (proto::encode_canonical(*again) != once) {
    std::fprintf(stderr, "%s: encoding is not stable\n", prototype.GetTypeName().c_str());
    std::abort();
  }
}

}  // namespace kelvarin::fuzz
