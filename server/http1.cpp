#include "server/http1.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

namespace kelvarin::server::http1 {

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Token characters of a header name.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
         std::string_view("-._~").find(c) != std::string_view::npos;
}

bool is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Whether every character of `s` is unreserved, a percent escape, or one `extra` allows.
template <typename Extra>
bool only_uri_chars(std::string_view s, Extra&& extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(s[i]) && !extra(s[i])) {
      return false;
    }
  }
  return true;
}

// The inside of an IP literal's brackets: an IPv6 address, with a zone ("%25" and its name) or
// without, or a future version's form ("v", hex digits, ".", then its own characters). A zone
// after a bare "%" passes too: clients in use send the interface name that way.
bool valid_ip_literal(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
    for (char c : s.substr(1, dot - 1)) {
      if (!is_hex(c)) return false;
    }
    const std::string_view rest = s.substr(dot + 1);
    return std::all_of(rest.begin(), rest.end(),
                       [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
  }
  std::string_view zone;
  if (const size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct);
    s = s.substr(0, pct);
    const auto zone_name = [](std::string_view z) {
      return !z.empty() && only_uri_chars(z, [](char) { return false; });
    };
    if (!(zone.starts_with("%25") && zone_name(zone.substr(3))) && !zone_name(zone.substr(1))) {
      return false;
    }
  }
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  char text[INET6_ADDRSTRLEN];
  s.copy(text, s.size());
  text[s.size()] = '\0';
  in6_addr addr;
  return ::inet_pton(AF_INET6, text, &addr) == 1;
}

// Whether a Host value is a host and an optional port as URIs write them: an IP literal in
// brackets or a registered name (letters, digits, "-._~", sub-delimiters and percent escapes; a
// dotted IPv4 address is one too), then ":" and digits, which may be none. Sets `empty_host` when
// the host part is empty, which this grammar allows.
bool valid_host_field(std::string_view v, bool& empty_host) {
  std::string_view host = v;
  std::string_view port;
  if (v.starts_with('[')) {
    const size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    if (!valid_ip_literal(v.substr(1, close - 1))) return false;
    host = v.substr(0, close + 1);
    const std::string_view after = v.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    const size_t colon = v.find(':');
    if (colon != std::string_view::npos) {
      host = v.substr(0, colon);
      port = v.substr(colon + 1);
    }
    if (!only_uri_chars(host, is_sub_delim)) return false;
  }
  empty_host = host.empty();
  return std::all_of(port.begin(), port.end(), is_digit);
}

// A field line ("name: value") as a name in lower case and its value trimmed; none when the line
// is no field line.
std::optional<std::pair<std::string, std::string>> parse_field_line(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string name(line.substr(0, colon));
  for (char& c : name) {
    if (!is_tchar(c)) return std::nullopt;
    c = lower(c);
  }
  const std::string_view value = trim(line.substr(colon + 1));
  // A NUL or a bare CR in a field value is never valid, and read differently by every reader.
  if (value.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::move(name), std::string(value)};
}

// Calls `fn` with each item of a comma-separated header value, trimmed; empty items are skipped.
// Stops and returns true as soon as `fn` does.
template <typename Fn>
bool any_list_item(std::string_view value, Fn&& fn) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view item = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (!item.empty() && fn(item)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

namespace {

// Absolute form: a scheme and "://" before any slash. Where the "://" is, or npos.
size_t absolute_form_at(std::string_view t) {
  const size_t s = t.find("://");
  return s != std::string_view::npos && t.find('/') > s ? s : std::string_view::npos;
}

}  // namespace

std::string_view Request::path() const {
  std::string_view t = target;
  // Absolute form: the path starts after the authority.
  if (const size_t s = absolute_form_at(t); s != std::string_view::npos) {
    const size_t p = t.find_first_of("/?", s + 3);
    t = p == std::string_view::npos || t[p] == '?' ? std::string_view("/") : t.substr(p);
  }
  return t.substr(0, t.find('?'));
}

bool Request::keep_alive() const {
  // Framed by both codings, the body may end elsewhere for another hop on the way: whatever
  // follows is not trusted as a next request.
  if (header("transfer-encoding") && header("content-length")) return false;
  // HTTP/1.0 has no transfer codings: a hop of that version may have framed the body otherwise,
  // so HTTP/1.1 asks for such a message's connection to close after it.
  if (http10 && header("transfer-encoding")) return false;
  // Connection carries a list of options, possibly over several fields.
  auto has_option = [&](std::string_view option) {
    for (const auto& [name, value] : headers) {
      if (name != "connection") continue;
      if (any_list_item(value, [&](std::string_view item) { return iequals(item, option); })) {
        return true;
      }
    }
    return false;
  };
  // "close" ends the connection whatever else the fields say, in HTTP/1.0 as well.
  if (has_option("close")) return false;
  return !http10 || has_option("keep-alive");
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

Connection::Connection(int fd, std::chrono::milliseconds idle_timeout)
    : fd_(fd), idle_timeout_(idle_timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(idle_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((idle_timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 64 * 1024) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[16 * 1024];
  for (;;) {
    if (deadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline_ - std::chrono::steady_clock::now());
      // However far the deadline is (a paced body earns time as it comes), one wait stays within
      // the idle timeout, as it does without a deadline.
      const bool idle_first = idle_timeout_.count() > 0 && idle_timeout_ < left;
      const auto wait = std::min<std::chrono::milliseconds::rep>(
          (idle_first ? idle_timeout_ : left).count(), std::numeric_limits<int>::max());
      pollfd p{fd_, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(wait)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        deadline_passed_ = !idle_first;
        return false;
      }
    }
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      if (pacing_) {
        paced_bytes_ += static_cast<uint64_t>(n);
        move_paced_deadline();
      }
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<std::string> Connection::read_line(size_t max) {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      if (nl - pos_ > max) return std::nullopt;
      std::string line = buf_.substr(pos_, nl - pos_);
      last_line_bytes_ = nl + 1 - pos_;
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() - pos_ > max) return std::nullopt;
    if (!fill()) return std::nullopt;
  }
}

int status_of(ReadResult r) {
  switch (r) {
    case ReadResult::BadRequest:
      return 400;
    case ReadResult::TooLarge:
      return 413;
    case ReadResult::HeadTooLarge:
      return 431;
    case ReadResult::Unsupported:
      return 501;
    case ReadResult::TimedOut:
      return 408;
    case ReadResult::Ok:
    case ReadResult::Closed:
      break;
  }
  return 0;
}

ReadResult Connection::read_request(Request& out, size_t max_body) {
  return read_request_impl(out, max_body);
}

ReadResult Connection::read_request(Request& out, size_t max_body,
                                    std::chrono::milliseconds head_within, Due due) {
  return read_within(out, max_body, head_within, due, BodyPace{});
}

ReadResult Connection::read_request(Request& out, size_t max_body,
                                    std::chrono::milliseconds head_within, BodyPace pace) {
  return read_within(out, max_body, head_within, Due::Head, pace);
}

ReadResult Connection::read_within(Request& out, size_t max_body,
                                   std::chrono::milliseconds head_within, Due due, BodyPace pace) {
  deadline_ = std::chrono::steady_clock::now() + head_within;
  deadline_covers_body_ = due == Due::Whole;
  deadline_passed_ = false;
  pace_ = pace;
  ReadResult r = read_request_impl(out, max_body);
  deadline_.reset();
  pacing_ = false;
  pace_ = BodyPace{};
  if (deadline_passed_) {
    deadline_passed_ = false;
    // Nothing of a request arrived: the connection just ends, as an idle one does.
    return r == ReadResult::Closed && pos_ == buf_.size() ? ReadResult::Closed
                                                          : ReadResult::TimedOut;
  }
  return r;
}

bool Connection::await_next_request() {
  // Empty lines between requests (a CRLF some clients send after a body) are not the next
  // request's first byte: the wait after them is idling. It is one wait, bounded by the idle
  // timeout as a whole, or a client sending such a line now and then would keep the connection
  // for as long as it liked.
  if (idle_timeout_.count() > 0) deadline_ = std::chrono::steady_clock::now() + idle_timeout_;
  bool arrived = false;
  for (;;) {
    while (pos_ < buf_.size()) {
      if (buf_[pos_] == '\n') {
        ++pos_;
      } else if (buf_.compare(pos_, 2, "\r\n") == 0) {
        pos_ += 2;
      } else {
        break;
      }
    }
    const bool lone_cr = buf_.size() - pos_ == 1 && buf_[pos_] == '\r';
    if (pos_ < buf_.size() && !lone_cr) {
      arrived = true;
      break;
    }
    if (!fill()) break;
  }
  deadline_.reset();
  deadline_passed_ = false;
  return arrived;
}

ReadResult Connection::read_next_request(Request& out, size_t max_body,
                                         std::chrono::milliseconds head_within, Due due) {
  if (!await_next_request()) {
    out = Request{};
    return ReadResult::Closed;
  }
  return read_within(out, max_body, head_within, due, BodyPace{});
}

ReadResult Connection::read_next_request(Request& out, size_t max_body,
                                         std::chrono::milliseconds head_within, BodyPace pace) {
  if (!await_next_request()) {
    out = Request{};
    return ReadResult::Closed;
  }
  return read_within(out, max_body, head_within, Due::Head, pace);
}

void Connection::move_paced_deadline() {
  // A second for every min_bytes_per_second bytes; the count is capped far above any body, so
  // the product cannot overflow.
  const uint64_t bytes = std::min<uint64_t>(paced_bytes_, uint64_t{1} << 40);
  deadline_ =
      paced_from_ + pace_.grace +
      std::chrono::milliseconds(static_cast<int64_t>(bytes * 1000 / pace_.min_bytes_per_second));
}

ReadResult Connection::read_request_impl(Request& out, size_t max_body) {
  out = Request{};
  http10_keep_alive_ = false;
  // Request line; empty lines before it are tolerated. The head's bound counts the bytes as sent,
  // line ends included, from the request line to the empty line that ends the head; a line may
  // take what is left of it less its "\n".
  std::string line;
  size_t header_bytes = 0;
  for (;;) {
    if (pos_ == buf_.size() && !fill()) return ReadResult::Closed;
    std::optional<std::string> l = read_line(kMaxHeaderBytes - 1);
    if (!l) {
      return buf_.size() - pos_ > kMaxHeaderBytes - 1 ? ReadResult::HeadTooLarge
                                                      : ReadResult::Closed;
    }
    if (!l->empty()) {
      line = std::move(*l);
      break;
    }
  }
  header_bytes += last_line_bytes_;
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return ReadResult::BadRequest;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = std::string_view(line).substr(sp2 + 1);
  if (version == "HTTP/1.0") {
    out.http10 = true;
  } else if (version != "HTTP/1.1") {
    return ReadResult::BadRequest;
  }
  if (out.method.empty() || out.target.empty()) return ReadResult::BadRequest;
  for (char c : out.method) {
    if (!is_tchar(c)) return ReadResult::BadRequest;
  }
  // The target travels on as a path (a bridged call's method): a blank or a control byte makes
  // it no target at all, and a NUL would end the path early wherever it is read as a C string.
  for (char c : out.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return ReadResult::BadRequest;
  }

  for (;;) {
    if (header_bytes >= kMaxHeaderBytes) return ReadResult::HeadTooLarge;
    const size_t room = kMaxHeaderBytes - header_bytes - 1;
    std::optional<std::string> l = read_line(room);
    if (!l) {
      // Either the line outgrew the header block, or the peer stopped partway.
      return buf_.size() - pos_ > room ? ReadResult::HeadTooLarge : ReadResult::BadRequest;
    }
    header_bytes += last_line_bytes_;
    if (l->empty()) break;
    std::optional<std::pair<std::string, std::string>> field = parse_field_line(*l);
    if (!field) return ReadResult::BadRequest;
    out.headers.push_back(std::move(*field));
  }

  // The head is complete; unless the caller holds the whole request to the deadline, the body is
  // held to the pace the caller asks, or else to the idle timeout alone. What came in with the
  // head already counts.
  if (!deadline_covers_body_) {
    deadline_.reset();
    if (pace_.min_bytes_per_second > 0) {
      pacing_ = true;
      paced_from_ = std::chrono::steady_clock::now();
      paced_bytes_ = buf_.size() - pos_;
      move_paced_deadline();
    }
  }

  // An HTTP/1.1 request names its host, and names it once: a server must refuse one that names
  // none or several, since each hop could otherwise take it for a different host.
  size_t hosts = 0;
  for (const auto& [name, value] : out.headers) {
    if (name != "host") continue;
    ++hosts;
    // A value outside the URI grammar of a host and port is no host (HTTP/1.1 servers must
    // refuse it). An empty host names none, which an HTTP/1.1 request may only do when its
    // target in absolute form carries the authority itself.
    bool empty_host = false;
    if (!valid_host_field(value, empty_host)) return ReadResult::BadRequest;
    if (empty_host && !out.http10 && absolute_form_at(out.target) == std::string_view::npos) {
      return ReadResult::BadRequest;
    }
  }
  if (hosts > 1 || (hosts == 0 && !out.http10)) return ReadResult::BadRequest;

  // The codings of every Transfer-Encoding field form one list, and chunked must be all of it;
  // every Content-Length field must state the same length.
  bool chunked = false;
  size_t codings = 0;
  std::optional<uint64_t> stated;
  for (const auto& [name, value] : out.headers) {
    if (name == "transfer-encoding") {
      any_list_item(value, [&](std::string_view coding) {
        ++codings;
        chunked = iequals(coding, "chunked");
        return false;
      });
      if (!chunked || codings != 1) return ReadResult::Unsupported;
    } else if (name == "content-length") {
      std::string_view v = trim(value);
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
        return ReadResult::BadRequest;
      }
      if (stated && *stated != n) return ReadResult::BadRequest;
      stated = n;
    }
  }
  uint64_t length = 0;
  if (!chunked && stated) {
    length = *stated;
    if (length > max_body) return ReadResult::TooLarge;
  }
  if (std::optional<std::string_view> expect = out.header("expect")) {
    if (iequals(trim(*expect), "100-continue") && (chunked || length > 0) && !out.http10) {
      if (!write("HTTP/1.1 100 Continue\r\n\r\n")) return ReadResult::Closed;
    }
  }

  if (!chunked) {
    while (buf_.size() - pos_ < length) {
      if (!fill()) return ReadResult::BadRequest;
    }
    out.body = buf_.substr(pos_, length);
    pos_ += length;
    http10_keep_alive_ = out.http10 && out.keep_alive();
    return ReadResult::Ok;
  }
  for (;;) {
    std::optional<std::string> size_line = read_line(1024);
    if (!size_line) return ReadResult::BadRequest;
    std::string_view hex = trim(std::string_view(*size_line).substr(0, size_line->find(';')));
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
    if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) {
      return ReadResult::BadRequest;
    }
    if (size == 0) break;
    if (size > max_body || out.body.size() + size > max_body) return ReadResult::TooLarge;
    while (buf_.size() - pos_ < size + 2) {
      if (!fill()) return ReadResult::BadRequest;
    }
    out.body.append(buf_, pos_, size);
    pos_ += size;
    if (buf_.compare(pos_, 2, "\r\n") != 0) return ReadResult::BadRequest;
    pos_ += 2;
  }
  // Trailer fields of the request are read and dropped, within the head's bound counted the same
  // way (every line as sent, the empty line that ends them included): a client could otherwise
  // send field lines for as long as it likes.
  for (size_t trailer_bytes = 0;;) {
    if (trailer_bytes >= kMaxHeaderBytes) return ReadResult::HeadTooLarge;
    const size_t room = kMaxHeaderBytes - trailer_bytes - 1;
    std::optional<std::string> l = read_line(room);
    if (!l) return buf_.size() - pos_ > room ? ReadResult::HeadTooLarge : ReadResult::BadRequest;
    trailer_bytes += last_line_bytes_;
    if (l->empty()) break;
    // Dropped, but read as strictly as the head: a line another hop reads differently must not
    // pass here.
    if (!parse_field_line(*l)) return ReadResult::BadRequest;
  }
  http10_keep_alive_ = out.http10 && out.keep_alive();
  return ReadResult::Ok;
}

bool Connection::write(std::string_view bytes) {
  const bool paced = write_pace_.min_bytes_per_second != 0;
  while (!bytes.empty()) {
    std::chrono::steady_clock::time_point began{};
    if (paced) {
      // The wait this send may take is what the bytes written so far have earned, less what the
      // earlier sends waited; the count is capped far above any answer, so the product cannot
      // overflow.
      const uint64_t earned = std::min<uint64_t>(written_bytes_, uint64_t{1} << 40);
      const auto allowed =
          write_pace_.grace + std::chrono::milliseconds(static_cast<int64_t>(
                                  earned * 1000 / write_pace_.min_bytes_per_second));
      const auto left =
          std::min(std::chrono::duration_cast<std::chrono::milliseconds>(allowed - write_waited_),
                   idle_timeout_);
      if (left.count() <= 0) return false;
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(left.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>((left.count() % 1000) * 1000);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      began = std::chrono::steady_clock::now();
    }
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (paced) write_waited_ += std::chrono::steady_clock::now() - began;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written_bytes_ += static_cast<uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

std::string head(int status, const Headers& headers, bool close, bool say_keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
  for (const auto& [k, v] : headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (close) {
    out += "connection: close\r\n";
  } else if (say_keep_alive) {
    out += "connection: keep-alive\r\n";
  }
  return out;
}

}  // namespace

bool Connection::respond(int status, const Headers& headers, std::string_view body, bool close) {
  std::string out = head(status, headers, close, http10_keep_alive_);
  // An interim or 204 answer has no content and may not state a length: a client that checks
  // its framing refuses one that does.
  if (status < 200 || status == 204) return write(out + "\r\n");
  out += fmt::format("content-length: {}\r\n\r\n", body.size());
  out += body;
  return write(out);
}

bool Connection::respond_head(int status, const Headers& headers, size_t content_length,
                              bool close) {
  return write(head(status, headers, close, http10_keep_alive_) +
               fmt::format("content-length: {}\r\n\r\n", content_length));
}

bool Connection::begin_chunked(int status, const Headers& headers, bool close) {
  std::string out = head(status, headers, close, http10_keep_alive_);
  out += "transfer-encoding: chunked\r\n\r\n";
  return write(out);
}

bool Connection::chunk(std::string_view data) {
  if (data.empty()) return true;
  std::string out = fmt::format("{:x}\r\n", data.size());
  out += data;
  out += "\r\n";
  return write(out);
}

bool Connection::finish_chunked() { return write("0\r\n\r\n"); }

void Connection::linger_before_close() {
  ::shutdown(fd_, SHUT_WR);
  // Bounded both ways: a client that keeps sending is not read for ever.
  constexpr size_t kMaxDrain = 1 << 20;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  size_t drained = 0;
  char tmp[16 * 1024];
  while (drained < kMaxDrain) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    drained += static_cast<size_t>(n);
  }
}

bool Connection::begin_until_close(int status, const Headers& headers) {
  return write(head(status, headers, true, false) + "\r\n");
}

}  // namespace kelvarin::server::http1
