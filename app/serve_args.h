// The words after `serve` made into the record that decides what node the process becomes.
// Precedence per setting: the option, then its KELVARIN_* variable (which the configuration file
// may have set), then the built-in default.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cluster_config.h"

namespace kelvarin::app {

// The admin console listens on loopback unless told otherwise: it has no login of its own.
inline constexpr std::string_view DEFAULT_UI_LISTEN = "127.0.0.1:8080";

// Takes "--config <path>" out of the arguments: (the last path given, the other arguments in
// order), or "--config requires a value".
std::expected<std::pair<std::optional<std::string>, std::vector<std::string>>, std::string>
extract_config_flag(std::span<const std::string> args);

struct ServeArgs {
  ClusterConfig cluster;
  std::string data_dir;
  SocketAddr listen;
  std::optional<SocketAddr> ui_listen;
  bool minimal = false;

  // Parses the arguments left after extract_config_flag; reads KELVARIN_NODE_ID, KELVARIN_PEERS
  // and KELVARIN_META_MEMBERS. The error is the first problem's text.
  static std::expected<ServeArgs, std::string> parse(std::span<const std::string> args);

  // The node id is set, or peers or meta members are listed.
  bool cluster_flags_present() const;
};

}  // namespace kelvarin::app
