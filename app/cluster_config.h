// A node's cluster identity and security settings as the command line gives them, the three text
// parsers that fill them, and the socket addresses the serve options take.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvarin::app {

// An IP address and a port; host names are not accepted.
struct SocketAddr {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // v4 uses the first 4 bytes
  uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port", or the error text of the address syntax.
  static std::expected<SocketAddr, std::string> parse(std::string_view text);
  // "127.0.0.1:50051", "[::1]:50051"
  std::string to_string() const;
  // The IP without brackets or port.
  std::string ip_string() const;
  // 127.0.0.0/8, ::1, or an IPv4-mapped loopback address.
  bool is_loopback() const;
  // 0.0.0.0 or ::
  bool is_unspecified() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

struct TlsAuto {
  std::vector<std::string> sans;
  bool accept_first = false;
};
struct TlsManual {
  std::string cert;
  std::string key;
  std::optional<std::string> ca;
};
using TlsSettings = std::variant<TlsAuto, TlsManual>;

struct ClusterConfig {
  std::optional<uint64_t> node_id;
  std::vector<std::pair<uint64_t, std::string>> peers;
  std::vector<uint64_t> meta_members;
  std::optional<std::string> custodian_key;
  std::optional<TlsSettings> tls;
  uint32_t owner_shards = 0;
  std::optional<std::array<uint8_t, 32>> custodian_pubkey;
  bool no_auto_balance = false;

  // "id=addr,..." in order; empty items skipped, nothing trimmed.
  static std::expected<std::vector<std::pair<uint64_t, std::string>>, std::string> parse_peers(
      std::string_view text);
  // "id,..." in order; empty items skipped.
  static std::expected<std::vector<uint64_t>, std::string> parse_meta_members(
      std::string_view text);
  // 64 hexadecimal characters, optionally after "0x".
  static std::expected<std::array<uint8_t, 32>, std::string> parse_custodian_pubkey(
      std::string_view text);

  // The owner shards to place: the requested count, else one per peer when a meta group exists,
  // else 1; never 0.
  uint32_t owner_shard_count() const;
};

}  // namespace kelvarin::app
