#include "index/bm25/word_break.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

namespace kelvarin::index::bm25 {

std::vector<CodePoint> decode_utf8(std::string_view text) {
  std::vector<CodePoint> out;
  decode_utf8_into(text, out);
  return out;
}

void decode_utf8_into(std::string_view text, std::vector<CodePoint>& out) {
  out.clear();
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);  // negative on an ill-formed sequence, having consumed its maximal subpart
    if (c < 0) c = 0xFFFD;
    out.push_back({static_cast<char32_t>(c), static_cast<size_t>(begin), static_cast<size_t>(i)});
  }
}

namespace {

// Word_Break values as ICU numbers them, renamed for the rules below.
enum Wb : uint8_t {
  kOther = U_WB_OTHER,
  kALetter = U_WB_ALETTER,
  kFormat = U_WB_FORMAT,
  kKatakana = U_WB_KATAKANA,
  kMidLetter = U_WB_MIDLETTER,
  kMidNum = U_WB_MIDNUM,
  kNumeric = U_WB_NUMERIC,
  kExtendNumLet = U_WB_EXTENDNUMLET,
  kCR = U_WB_CR,
  kExtend = U_WB_EXTEND,
  kLF = U_WB_LF,
  kMidNumLet = U_WB_MIDNUMLET,
  kNewline = U_WB_NEWLINE,
  kRegionalIndicator = U_WB_REGIONAL_INDICATOR,
  kHebrewLetter = U_WB_HEBREW_LETTER,
  kSingleQuote = U_WB_SINGLE_QUOTE,
  kDoubleQuote = U_WB_DOUBLE_QUOTE,
  kZWJ = U_WB_ZWJ,
  kWSegSpace = U_WB_WSEGSPACE,
};

struct Props {
  Wb wb;
  bool pictographic;
};

bool is_ignorable(Wb w) { return w == kExtend || w == kFormat || w == kZWJ; }
bool is_newline(Wb w) { return w == kNewline || w == kCR || w == kLF; }
bool is_ahletter(Wb w) { return w == kALetter || w == kHebrewLetter; }
bool is_midnumletq(Wb w) { return w == kMidNumLet || w == kSingleQuote; }

constexpr size_t kNone = static_cast<size_t>(-1);

Props lookup(UChar32 c) {
  return {static_cast<Wb>(u_getIntPropertyValue(c, UCHAR_WORD_BREAK)),
          static_cast<bool>(u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC))};
}

// The properties of the ASCII code points, asked of ICU once: most indexed text is ASCII, and two
// property lookups per character cost more than the rules themselves.
const std::array<Props, 128>& ascii_props() {
  static const std::array<Props, 128> table = [] {
    std::array<Props, 128> t{};
    for (UChar32 c = 0; c < 128; ++c) t[static_cast<size_t>(c)] = lookup(c);
    return t;
  }();
  return table;
}

Props props_of(char32_t cp) {
  if (cp < 128) return ascii_props()[cp];
  return lookup(static_cast<UChar32>(cp));
}

}  // namespace

std::vector<size_t> word_boundaries(const std::vector<CodePoint>& cps) {
  std::vector<size_t> out;
  word_boundaries_into(cps, out);
  return out;
}

void word_boundaries_into(const std::vector<CodePoint>& cps, std::vector<size_t>& out) {
  const size_t n = cps.size();
  // Per-thread working arrays: segmenting a short text would otherwise cost more in allocation
  // than in the rules.
  thread_local std::vector<Props> p;
  thread_local std::vector<size_t> base;
  thread_local std::vector<size_t> ri_run;
  const ReleaseIfGrown release(p, base, ri_run);
  p.resize(n);
  base.resize(n);
  ri_run.resize(n);
  for (size_t i = 0; i < n; ++i) p[i] = props_of(cps[i].cp);

  // Extend, Format and ZWJ attach to the character before them (unless that is a line break or
  // the start of text); the rules after that look through them. base[i] is the index of the
  // character that position i belongs to.
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && is_ignorable(p[i].wb) && !is_newline(p[i - 1].wb)) {
      base[i] = base[i - 1];
    } else {
      base[i] = i;
    }
  }
  // ri_run[i], for a character that attaches to none: how many regional indicators end at it,
  // counted through attached characters as the rules look. Counted once here, so that a long run
  // costs linear time, not a walk back over the run at every one of its characters.
  for (size_t i = 0; i < n; ++i) {
    if (base[i] != i) continue;
    const bool ri = p[i].wb == kRegionalIndicator;
    const size_t b = i == 0 ? kNone : base[i - 1];
    ri_run[i] = !ri ? 0 : 1 + (b != kNone && p[b].wb == kRegionalIndicator ? ri_run[b] : 0);
  }
  // The effective character before the one at index j (skipping attached characters).
  auto before = [&](size_t j) -> size_t { return j == 0 ? kNone : base[j - 1]; };
  // The first non-attached character at or after index k.
  auto at_or_after = [&](size_t k) -> size_t {
    while (k < n && base[k] != k) ++k;
    return k < n ? k : kNone;
  };
  auto wb_at = [&](size_t i) -> int { return i == kNone ? -1 : p[i].wb; };

  out.clear();
  out.push_back(0);
  for (size_t i = 1; i < n; ++i) {
    const Wb prev_raw = p[i - 1].wb;
    const Wb cur = p[i].wb;
    bool brk;
    if (prev_raw == kCR && cur == kLF) {
      brk = false;  // WB3
    } else if (is_newline(prev_raw) || is_newline(cur)) {
      brk = true;  // WB3a, WB3b
    } else if (prev_raw == kZWJ && p[i].pictographic) {
      brk = false;  // WB3c
    } else if (prev_raw == kWSegSpace && cur == kWSegSpace) {
      brk = false;  // WB3d
    } else if (is_ignorable(cur)) {
      brk = false;  // WB4
    } else {
      const size_t a = base[i - 1];  // the effective previous character
      const Wb prev = p[a].wb;
      const int prev2 = wb_at(before(a));
      const int next = wb_at(at_or_after(i + 1));
      auto next_is = [&](auto pred) { return next >= 0 && pred(static_cast<Wb>(next)); };
      auto prev2_is = [&](auto pred) { return prev2 >= 0 && pred(static_cast<Wb>(prev2)); };
      auto mid_letter = [](Wb w) { return w == kMidLetter || is_midnumletq(w); };
      auto mid_num = [](Wb w) { return w == kMidNum || is_midnumletq(w); };
      if (is_ahletter(prev) && is_ahletter(cur)) {
        brk = false;  // WB5
      } else if (is_ahletter(prev) && mid_letter(cur) && next_is(is_ahletter)) {
        brk = false;  // WB6
      } else if (mid_letter(prev) && is_ahletter(cur) && prev2_is(is_ahletter)) {
        brk = false;  // WB7
      } else if (prev == kHebrewLetter && cur == kSingleQuote) {
        brk = false;  // WB7a
      } else if (prev == kHebrewLetter && cur == kDoubleQuote &&
                 next_is([](Wb w) { return w == kHebrewLetter; })) {
        brk = false;  // WB7b
      } else if (prev == kDoubleQuote && cur == kHebrewLetter && prev2 == kHebrewLetter) {
        brk = false;  // WB7c
      } else if ((prev == kNumeric || is_ahletter(prev)) && cur == kNumeric) {
        brk = false;  // WB8, WB9
      } else if (prev == kNumeric && is_ahletter(cur)) {
        brk = false;  // WB10
      } else if (mid_num(prev) && cur == kNumeric && prev2 == kNumeric) {
        brk = false;  // WB11
      } else if (prev == kNumeric && mid_num(cur) && next_is([](Wb w) { return w == kNumeric; })) {
        brk = false;  // WB12
      } else if (prev == kKatakana && cur == kKatakana) {
        brk = false;  // WB13
      } else if ((is_ahletter(prev) || prev == kNumeric || prev == kKatakana ||
                  prev == kExtendNumLet) &&
                 cur == kExtendNumLet) {
        brk = false;  // WB13a
      } else if (prev == kExtendNumLet &&
                 (is_ahletter(cur) || cur == kNumeric || cur == kKatakana)) {
        brk = false;  // WB13b
      } else if (prev == kRegionalIndicator && cur == kRegionalIndicator) {
        // WB15, WB16: regional indicators pair up; the run that ends at `a` decides.
        brk = ri_run[a] % 2 == 0;
      } else {
        brk = true;  // WB999
      }
    }
    if (brk) out.push_back(i);
  }
  if (n > 0) out.push_back(n);
}

}  // namespace kelvarin::index::bm25
