// Test helper: a loopback port free at the moment, for a node started in another process with a
// fixed --listen address.
//
// The port is taken below the kernel's ephemeral range. A port bind(0) handed out and that was
// closed again goes back to that range, where any other test's server bound to port 0 (or a
// client's connection) may take it before the node binds it, and the node then fails to start or
// a test talks to someone else's server. Ports below the range are never handed out that way.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace kelvarin::common::testutil {

inline uint16_t free_port() {
  int low = 32768;  // Linux's default start of the ephemeral range
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int first = 10000;
  const int last = low - 1;
  std::random_device seed;
  std::mt19937 rng(seed());
  for (int attempt = 0; last > first && attempt < 1000; ++attempt) {
    const auto port = static_cast<uint16_t>(std::uniform_int_distribution<int>(first, last)(rng));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  // No room below the range (or no socket): fall back to a port the kernel picks.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace kelvarin::common::testutil
