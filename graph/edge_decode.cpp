#include "graph/edge_decode.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "common/varint_walk.h"
#include "proto/canonical.h"

namespace kelvarin::graph {
namespace {

enum WireType : uint32_t { kVarint = 0, kLen = 2 };

// Every reader answers false on anything irregular; the caller then hands the whole record to the
// strict decoder.
class Walk {
 public:
  explicit Walk(std::string_view s)
      : p_(reinterpret_cast<const uint8_t*>(s.data())), end_(p_ + s.size()) {}
  bool done() const { return p_ >= end_; }

  bool varint(uint64_t* v) { return common::walk_varint(p_, end_, *v); }

  // A key of one or two bytes (every field of the record has a number below 2048); anything
  // longer goes to the strict decoder.
  bool key(uint32_t* number, uint32_t* wt) {
    uint64_t k = 0;
    const uint8_t* start = p_;
    if (!varint(&k) || p_ - start > 2) return false;
    *wt = static_cast<uint32_t>(k & 7);
    *number = static_cast<uint32_t>(k >> 3);
    return *number != 0;
  }

  bool bytes(std::string_view* out) {
    uint64_t len = 0;
    if (!varint(&len) || len > static_cast<uint64_t>(end_ - p_)) return false;
    *out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(len));
    p_ += len;
    return true;
  }

  bool text(std::string_view* out) {
    if (!bytes(out)) return false;
    // Names and group ids are mostly short ASCII: settled here without a call.
    uint8_t any = 0;
    for (const char c : *out) any |= static_cast<uint8_t>(c);
    return any < 0x80 || proto::is_valid_utf8(*out);
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Writes a field's bytes into the string the message holds for it. The generated setters taking
// bytes build a temporary string and then copy it into a new one, an allocation and a copy more
// per field than writing into the held string; an edge record has five to seven such fields.
void put(std::string* field, std::string_view s) { field->assign(s.data(), s.size()); }

// The walk over a record's fields, handing each checked field to `sink`; false as soon as the
// bytes hold anything the walk leaves to the strict decoder. One walk for the record and the
// view, so that both take exactly the same bytes.
template <typename Sink>
[[gnu::always_inline]] inline bool walk_edge(std::string_view bytes, Sink& sink) {
  Walk w(bytes);
  while (!w.done()) {
    uint32_t number = 0;
    uint32_t wt = 0;
    if (!w.key(&number, &wt)) return false;
    std::string_view s;
    uint64_t v = 0;
    switch (number) {
      case 1:
      case 3:
      case 4:
      case 8:
      case 13:
        if (wt != kLen || !w.bytes(&s)) return false;
        sink.bytes(number, s);
        break;
      case 5:
      case 6:
      case 7:
        if (wt != kLen || !w.text(&s)) return false;
        sink.bytes(number, s);
        break;
      case 2:
      case 15:
        // A 32-bit field given a wider number: left to the strict decoder's rule.
        if (wt != kVarint || !w.varint(&v) || v > 0xFFFFFFFFULL) return false;
        sink.number(number, v);
        break;
      case 9:
      case 10:
      case 11:
      case 12:
      case 16:
        if (wt != kVarint || !w.varint(&v)) return false;
        sink.number(number, v);
        break;
      default:
        // The attributes map, unknown fields: the strict decoder's.
        return false;
    }
  }
  return true;
}

struct RecordSink {
  v1::EdgeRecord* out;
  void bytes(uint32_t number, std::string_view s) {
    switch (number) {
      case 1:
        return put(out->mutable_edge_uuid(), s);
      case 3:
        return put(out->mutable_src(), s);
      case 4:
        return put(out->mutable_dst(), s);
      case 5:
        return put(out->mutable_name(), s);
      case 6:
        return put(out->mutable_fact(), s);
      case 7:
        return put(out->mutable_group_id(), s);
      case 8:
        return put(out->mutable_acl_tag(), s);
      case 13:
        return put(out->add_episodes(), s);
    }
  }
  void number(uint32_t number, uint64_t v) {
    switch (number) {
      case 2:
        return out->set_etype(static_cast<uint32_t>(v));
      case 9:
        return out->set_t_created_us(static_cast<int64_t>(v));
      case 10:
        return out->set_t_expired_us(static_cast<int64_t>(v));
      case 11:
        return out->set_t_valid_us(static_cast<int64_t>(v));
      case 12:
        return out->set_t_invalid_us(static_cast<int64_t>(v));
      case 15:
        return out->set_dst_shard(static_cast<uint32_t>(v));
      case 16:
        return out->set_routing_epoch(v);
    }
  }
};

// A later occurrence of a field replaces an earlier one, as the record's setters do.
struct ViewSink {
  EdgeView* out;
  void bytes(uint32_t number, std::string_view s) {
    switch (number) {
      case 1:
        out->edge_uuid = s;
        break;
      case 3:
        out->src = s;
        break;
      case 4:
        out->dst = s;
        break;
      case 8:
        out->acl_tag = s;
        break;
    }
  }
  void number(uint32_t number, uint64_t v) {
    if (number == 2) {
      out->etype = static_cast<uint32_t>(v);
    } else if (number == 15) {
      out->has_dst_shard = true;
      out->dst_shard = static_cast<uint32_t>(v);
    }
  }
};

}  // namespace

bool decode_edge_record_direct(std::string_view bytes, v1::EdgeRecord* out) {
  RecordSink sink{out};
  return walk_edge(bytes, sink);
}

bool view_edge_record(std::string_view bytes, EdgeView* out) {
  *out = EdgeView();
  ViewSink sink{out};
  return walk_edge(bytes, sink);
}

GraphResult<void> decode_edge_record_into(std::string_view bytes, v1::EdgeRecord* out) {
  bool walked = false;
  return decode_edge_record_into(bytes, out, &walked);
}

GraphResult<void> decode_edge_record_into(std::string_view bytes, v1::EdgeRecord* out,
                                          bool* walked) {
  out->Clear();
  *walked = decode_edge_record_direct(bytes, out);
  if (*walked) return {};
  out->Clear();
  if (auto r = proto::decode_canonical(bytes, out); !r) {
    return graph_fail(GraphError::decode(std::move(r.error())));
  }
  return {};
}

}  // namespace kelvarin::graph
