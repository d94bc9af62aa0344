/*
 * Decides whether a browser origin may call the node and builds the headers that tell the browser
 * so. The decision works on the text of the origin alone and resolves no host name. The header
 * builders echo the origin they are given without checking it, so a caller must ask the policy
 * first.
 */
#include "server/cors.h"

#include <algorithm>
#include <charconv>

namespace kelvarin::server {

namespace {

// Folds ASCII letters only, independent of locale. The size test must come first, because
// std::equal reads as many characters of b as a has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool ends_with_icase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Dotted quad with every part a plain decimal 0..255 and the first one 127.
bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  size_t pos = 0;
  // The bound includes the end so that a trailing dot yields an empty last part: "127.0.0.1." is
  // refused there instead of ending the loop with four parts.
  while (pos <= host.size()) {
    size_t dot = host.find('.', pos);
    std::string_view part = host.substr(pos, dot == std::string_view::npos ? host.npos : dot - pos);
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Checking the end pointer refuses a part such as "1a", where from_chars stops early without
    // an error.
    if (ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    if (parts == 0 && value != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

}  // namespace

bool origin_is_loopback(std::string_view origin) {
  size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, scheme_end);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
  std::string_view rest = origin.substr(scheme_end + 3);
  // An origin carries no path, user info, query or fragment.
  if (rest.find_first_of("/@?#") != std::string_view::npos) return false;
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the host, and the colons inside them are never taken for the port
    // separator.
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  // An empty port means either no colon or nothing after it; the trailing colon tells the two
  // apart, so "localhost" passes and "localhost:" is refused.
  if (!port.empty() || rest.ends_with(':')) {
    if (port.empty() || port.size() > 5) return false;
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p > 65535) return false;
  }
  if (host.empty()) return false;
  // The dot in the suffix keeps a name like "notlocalhost" from matching.
  if (iequals(host, "localhost") || ends_with_icase(host, ".localhost")) return true;
  if (host == "[::1]") return true;
  return is_ipv4_loopback(host);
}

bool CorsPolicy::allows(std::string_view origin) const {
  if (origin_is_loopback(origin)) return true;
  return std::ranges::any_of(extra_origins, [&](const std::string& o) { return o == origin; });
}

HeaderList cors_response_headers(std::string_view origin) {
  // The answer differs by origin, so a cache must not reuse it for another one.
  return {{"access-control-allow-origin", std::string(origin)},
          {"vary", "origin"},
          {"access-control-expose-headers", "*"}};
}

HeaderList cors_preflight_headers(std::string_view origin) {
  HeaderList h = cors_response_headers(origin);
  h.emplace_back("access-control-allow-methods", "*");
  h.emplace_back("access-control-allow-headers", "*");
  return h;
}

}  // namespace kelvarin::server
