// Checks of the environment that must pass before a node binds a port or starts a thread: a
// setting that would stop the node later must stop it now, while nothing is half started.
#pragma once

#include <optional>
#include <string>

namespace kelvarin::app::preflight {

// The enrichment schedule variables (KELVARIN_ENRICH_SCHEDULE and the strict batch-flush numbers),
// read as the enrichment drainer reads them. Nothing when they are usable, else the error text.
std::optional<std::string> check_enrichment_schedule();

// The full diagnostic for a failed schedule check (without the command prefix).
std::string schedule_error_message(const std::string& error);

}  // namespace kelvarin::app::preflight
