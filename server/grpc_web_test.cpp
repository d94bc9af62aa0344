#include "server/grpc_web.h"

#include <gtest/gtest.h>

namespace kelvarin::server::grpc_web {
namespace {

using namespace std::chrono_literals;

TEST(GrpcWeb, ModeOfContentType) {
  struct Case {
    const char* type;
    std::optional<Mode> mode;
  };
  const Case cases[] = {
      {"application/grpc-web", Mode::Binary},
      {"application/grpc-web+proto", Mode::Binary},
      {"Application/GRPC-Web+Proto; charset=utf-8", Mode::Binary},
      {"application/grpc-web-text", Mode::Text},
      {"application/grpc-web-text+proto", Mode::Text},
      {"application/grpc-web+json", std::nullopt},
      {"application/grpc", std::nullopt},
      {"text/plain", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mode_of(c.type), c.mode) << c.type;
}

TEST(GrpcWeb, Base64) {
  struct Case {
    std::string raw;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.text);
    EXPECT_EQ(base64_decode(c.text), c.raw) << c.text;
  }
  // Unpadded input and padded segments laid end to end decode too.
  EXPECT_EQ(base64_decode("Zm8"), "fo");
  EXPECT_EQ(base64_decode("Zg==Zm8=Zm9v"), "ffofoo");
  for (const char* bad : {"Z", "Zg=", "Zg===", "=", "Zm9v*", "Z=g=", "Zm 9v"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(GrpcWeb, Base64StreamFormsOneText) {
  Base64Stream s;
  std::string text;
  for (std::string_view segment : {"a", "bcd", "", "efgh"}) text += s.feed(segment);
  text += s.finish();
  EXPECT_EQ(text, base64_encode("abcdefgh"));
  EXPECT_EQ(s.finish(), "");
}

TEST(GrpcWeb, DecodeRequestFrames) {
  std::string two = encode_frame(Mode::Binary, kMessageFlag, "hello") +
                    encode_frame(Mode::Binary, kMessageFlag, "");
  auto ok = decode_request(Mode::Binary, two);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"hello", ""}));
  // The text form of the same frames, whole or as separately padded segments.
  EXPECT_EQ(decode_request(Mode::Text, base64_encode(two)).value(), *ok);
  EXPECT_EQ(decode_request(Mode::Text,
                           encode_frame(Mode::Text, 0, "hello") + encode_frame(Mode::Text, 0, ""))
                .value(),
            *ok);
  EXPECT_TRUE(decode_request(Mode::Binary, "").value().empty());

  struct Case {
    Mode mode;
    std::string body;
    const char* error;
  };
  const Case bad[] = {
      {Mode::Binary, std::string("\x00\x00\x00", 3), "truncated gRPC-Web frame header"},
      {Mode::Binary,
       std::string("\x00\x00\x00\x00\x05"
                   "abc",
                   8),
       "truncated gRPC-Web frame"},
      {Mode::Binary, std::string("\x00\xff\xff\xff\xff", 5), "truncated gRPC-Web frame"},
      {Mode::Binary, std::string("\x01\x00\x00\x00\x00", 5),
       "compressed messages are not supported"},
      {Mode::Binary, std::string("\x80\x00\x00\x00\x00", 5), "a request carries no trailers frame"},
      {Mode::Binary, std::string("\x02\x00\x00\x00\x00", 5), "unknown frame flag 2"},
      {Mode::Text, "AAAA!", "request body is not valid base64"},
  };
  for (const Case& c : bad) {
    auto r = decode_request(c.mode, c.body);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(GrpcWeb, TrailersFrame) {
  std::string f =
      trailers_frame(Mode::Binary, 3, "bad: 100% \xc3\xbc\n", {{"x-a", "b"}, {"x-c-bin", "AAE="}});
  std::string block =
      "grpc-status: 3\r\ngrpc-message: bad: 100%25 %C3%BC%0A\r\nx-a: b\r\nx-c-bin: AAE=\r\n";
  ASSERT_EQ(f.size(), 5 + block.size());
  EXPECT_EQ(static_cast<uint8_t>(f[0]), kTrailersFlag);
  EXPECT_EQ(f.substr(5), block);
  EXPECT_EQ(uint8_t(f[4]), block.size());
  // No message line for an empty message.
  EXPECT_EQ(trailers_frame(Mode::Binary, 0, "", {}).substr(5), "grpc-status: 0\r\n");
  EXPECT_EQ(base64_decode(trailers_frame(Mode::Text, 0, "", {})).value(),
            trailers_frame(Mode::Binary, 0, "", {}));
}

TEST(GrpcWeb, Timeouts) {
  EXPECT_EQ(parse_timeout("100m"), std::chrono::nanoseconds(100ms));
  EXPECT_EQ(parse_timeout("5S"), std::chrono::nanoseconds(5s));
  EXPECT_EQ(parse_timeout("2M"), std::chrono::nanoseconds(2min));
  EXPECT_EQ(parse_timeout("1H"), std::chrono::nanoseconds(1h));
  EXPECT_EQ(parse_timeout("7u"), std::chrono::nanoseconds(7us));
  EXPECT_EQ(parse_timeout("99999999n"), std::chrono::nanoseconds(99999999));
  for (const char* bad : {"", "m", "100", "100x", "123456789m", "-1S", "1.5S"}) {
    EXPECT_EQ(parse_timeout(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace kelvarin::server::grpc_web
