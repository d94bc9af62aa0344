/*
 * Checks the enrichment settings in the environment and hands back the text of the first unusable
 * one, or nothing. Values are trimmed before they are judged, and a blank one passes just like an
 * unset one. run_serve calls the check before it starts a node, and wraps the text with
 * schedule_error_message before printing it.
 */
#include "app/preflight.h"

#include <fmt/core.h>

#include <cctype>

#include "common/env.h"
#include "common/text.h"

namespace kelvarin::app::preflight {
namespace {

// A strict count: surrounding blanks removed; unset, not text or blank means no value.
std::optional<std::string> strict_count(const char* name) {
  std::optional<std::string> raw = common::env::text(name);
  if (!raw) return std::nullopt;
  const std::string_view t = common::env::trim(*raw);
  if (t.empty()) return std::nullopt;
  auto v = common::env::parse_u64(t);
  // The function returns an error text, so a good count also ends in nullopt: the number itself is
  // dropped here.
  if (!v) {
    return fmt::format("{}={} is not a non-negative integer: {}", name,
                       common::quote_for_terminal(*raw), common::env::describe(v.error()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_enrichment_schedule() {
  if (auto e = strict_count("KELVARIN_ENRICH_FLUSH_BATCH_SIZE")) return e;
  if (auto e = strict_count("KELVARIN_ENRICH_FLUSH_TRIGGER_EPISODES")) return e;

  constexpr const char* kMaxAge = "KELVARIN_ENRICH_FLUSH_MAX_AGE_MS";
  if (std::optional<std::string> raw = common::env::text(kMaxAge)) {
    const std::string_view t = common::env::trim(*raw);
    if (!t.empty()) {
      auto v = common::env::parse_i64(t);
      if (!v) {
        return fmt::format("{}={} is not an integer: {}", kMaxAge, common::quote_for_terminal(*raw),
                           common::env::describe(v.error()));
      }
      // Signed parsing lets a value such as -5 get this far, so it is told apart from text that is
      // no integer.
      if (*v < 0) return std::string("KELVARIN_ENRICH_FLUSH_MAX_AGE_MS must be >= 0");
    }
  }

  const std::string raw = common::env::text("KELVARIN_ENRICH_SCHEDULE").value_or("");
  std::string mode(common::env::trim(raw));
  // The cast matters: tolower is undefined for negative values other than EOF, and a plain char
  // can hold those.
  for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (mode.empty() || mode == "stream" || mode == "streaming" || mode == "batch" ||
      mode == "deferred") {
    return std::nullopt;
  }
  return fmt::format("unknown enrichment schedule {} — expected \"stream\" or \"batch\"",
                     common::quote_for_terminal(raw));
}

std::string schedule_error_message(const std::string& error) {
  return fmt::format(
      "enrichment scheduler config is invalid: {}\n(KELVARIN_ENRICH_SCHEDULE=stream|batch; see "
      "`kelvarin config export` for every enrich.* setting and its default)",
      error);
}

}  // namespace kelvarin::app::preflight
