// The optional configuration file of `serve`: the YAML subset that `config export` writes. The
// reader does not hand values to the node; it sets the KELVARIN_* variable of each setting it
// applies (never one that already holds a value), so every reader of a variable sees the file's
// value with no knowledge of the file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::app::config_file {

struct Entry {
  std::string key;  // full dotted key: the open sections, then the line's key
  std::string value;
};

// Parses the text; the error is the first bad line's message ("line {}: ...").
std::expected<std::vector<Entry>, std::string> parse(std::string_view text);

struct ConfigPlan {
  struct Apply {
    std::string key;
    std::string var;
    std::string value;
  };
  std::vector<Apply> apply;                  // variables to set, in file order
  std::vector<std::string> already_set;      // their variable already holds a non-empty value
  std::vector<std::string> serve_flag_only;  // settings without a variable
  std::vector<std::string> not_in_catalog;
};

// Compares the entries with the settings catalog and the current environment.
ConfigPlan plan(const std::vector<Entry>& entries);

// The file used when none is named: kelvarin/config.yaml under XDG_CONFIG_HOME, else under
// $HOME/.config, else under the relative directory .config.
std::string searched_path();

// Finds, reads, parses and applies the file (`path` from --config, else KELVARIN_CONFIG, else the
// searched file). Success: the one-line summary, with warnings written to standard error.
// Failure: one text, and the environment is unchanged.
std::expected<std::string, std::string> load_and_apply(const std::optional<std::string>& path);

}  // namespace kelvarin::app::config_file
