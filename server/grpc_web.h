// gRPC-Web framing: what a browser sends over HTTP/1.1 and what it expects back.
//
// A body is a sequence of frames: a flag byte (0x00 a message, 0x80 the trailers, bit 0x01 a
// compressed payload), a 4-byte big-endian length and the payload. The text form carries the same
// bytes in base64, possibly as several separately padded segments. Metadata whose key ends in
// "-bin" holds binary values, carried in base64 in HTTP headers and trailers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarin::server::grpc_web {

enum class Mode { Binary, Text };

inline constexpr uint8_t kMessageFlag = 0x00;
inline constexpr uint8_t kCompressedFlag = 0x01;
inline constexpr uint8_t kTrailersFlag = 0x80;

// The mode of a request content type: "application/grpc-web" or "application/grpc-web-text",
// optionally with "+proto" and parameters; any other type (JSON included) is none.
std::optional<Mode> mode_of(std::string_view content_type);

// Base64, standard alphabet. Decoding accepts missing padding and several padded segments laid end
// to end; anything else (a bad character, a stray '=') is an error.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// Base64 of a byte stream written in segments: each segment encodes whole 3-byte groups and keeps
// the rest for the next, so the segments together form one unpadded-until-the-end base64 text
// (which a browser's atob() takes whole).
class Base64Stream {
 public:
  std::string feed(std::string_view bytes);
  std::string finish();

 private:
  std::string carry_;
};

// The error of decode_request for a frame with the compressed flag: the bridge reads no
// compressed messages.
inline constexpr std::string_view kCompressedError = "compressed messages are not supported";

// The message payloads of a request body. Errors: a compressed or trailers frame, a truncated
// frame, invalid base64 in the text form; the text is the reason.
std::expected<std::vector<std::string>, std::string> decode_request(Mode mode,
                                                                    std::string_view body);

// One frame, base64-encoded in the text form.
std::string encode_frame(Mode mode, uint8_t flag, std::string_view payload);

// The trailers frame: "grpc-status", "grpc-message" (percent-encoded) and the trailing metadata,
// one "key: value\r\n" line each; `trailers` holds header values, binary ones already in base64.
std::string trailers_frame(Mode mode, int status, std::string_view message,
                           const std::vector<std::pair<std::string, std::string>>& trailers);

// grpc-message's encoding: bytes outside printable ASCII and '%' become %XX.
std::string percent_encode(std::string_view text);

// A "grpc-timeout" value ("100m", "5S": up to 8 digits and a unit of H M S m u n), or none. A wait
// longer than nanoseconds can count is nanoseconds::max().
std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view value);

// True for a metadata key whose values are binary.
inline bool is_binary_key(std::string_view key) { return key.ends_with("-bin"); }

}  // namespace kelvarin::server::grpc_web
