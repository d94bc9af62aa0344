// Word segmentation by the Unicode word-boundary rules, evaluated over ICU's Word_Break and
// Extended_Pictographic properties.
//
// ICU's own word iterator is not used on purpose: it tailors some scripts with dictionaries
// (Thai, CJK) and keeps some sequences together that the plain rules split, so indexing and
// querying would depend on ICU's tailoring rather than on the published rules.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <vector>

namespace kelvarin::index::bm25 {

// One decoded code point and the byte range it occupies in the UTF-8 input.
struct CodePoint {
  char32_t cp;
  size_t begin;  // byte offset of its first byte
  size_t end;    // byte offset one past its last byte
};

// Decodes UTF-8; each ill-formed sequence decodes to U+FFFD covering its bytes (the maximal
// subpart rule), so any byte string segments.
std::vector<CodePoint> decode_utf8(std::string_view text);
// The same into `out` (replacing its contents), so that a caller segmenting many texts keeps one
// buffer.
void decode_utf8_into(std::string_view text, std::vector<CodePoint>& out);

// The boundary positions of `cps` as code-point indexes, ascending, 0 and cps.size() included
// (a single 0 for empty input).
std::vector<size_t> word_boundaries(const std::vector<CodePoint>& cps);
// The same into `out` (replacing its contents).
void word_boundaries_into(const std::vector<CodePoint>& cps, std::vector<size_t>& out);

// At the end of its scope, lets go of the storage of per-thread working buffers that a long text
// has grown, so that what a thread keeps between texts stays the size of a short one.
template <typename... T>
class ReleaseIfGrown {
 public:
  explicit ReleaseIfGrown(std::vector<T>&... buffers) : buffers_(buffers...) {}
  ~ReleaseIfGrown() {
    std::apply([](auto&... b) { (release(b), ...); }, buffers_);
  }
  ReleaseIfGrown(const ReleaseIfGrown&) = delete;
  ReleaseIfGrown& operator=(const ReleaseIfGrown&) = delete;

 private:
  template <typename U>
  static void release(std::vector<U>& buffer) {
    constexpr size_t kKept = 4096;
    if (buffer.capacity() > kKept) std::vector<U>().swap(buffer);
  }

  std::tuple<std::vector<T>&...> buffers_;
};

}  // namespace kelvarin::index::bm25
