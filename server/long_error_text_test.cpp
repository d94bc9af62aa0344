// Error texts that quote a long value, name or script part, answered by a real server on
// 127.0.0.1 to a real client: the client must get the error's own code and the start of its
// text, never a status it cannot read.
#include <google/protobuf/struct.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/text.h"
#include "exec/engine.h"
#include "kelvarin/v1/query.grpc.pb.h"
#include "server/coordinator.h"
#include "server/listener.h"
#include "server/query_service.h"
#include "server/status_map.h"

namespace kelvarin::server {
namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LongErrorText, ClientsGetTheCodeAndTheStartOfTheText) {
  common::TempDir dir("long-error-text");
  auto engine = exec::Engine::open(dir.sub("node"));
  ASSERT_TRUE(engine) << engine.error().display();
  auto coordinator = Coordinator::single_engine(std::move(*engine), 0);
  auto service = make_query_service(coordinator);
  ListenerOptions lo;
  lo.listen = "127.0.0.1:0";
  Listener listener(std::move(lo));
  listener.add_service(service.get());
  ASSERT_TRUE(listener.start());
  auto stub = v1::QueryService::NewStub(
      grpc::CreateChannel(listener.local_address(), grpc::InsecureChannelCredentials()));

  struct Case {
    const char* name;
    std::string query;
    std::string param;  // bound to $p
    grpc::StatusCode code;
    std::string starts;
    // How the text ends: cut, or whole with a long quote shortened inside it.
    std::string ends = "\xE2\x80\xA6";
  };
  const std::string ascii = repeat("x", 100000);
  const std::string two_byte = repeat("\xC3\xA9", 4000);           // é
  const std::string four_byte = repeat("\xF0\x9F\x98\x80", 3000);  // an emoji
  // One byte of ASCII ahead of the two-byte characters moves every cut point by one.
  const std::string shifted = "y" + two_byte;
  const std::vector<Case> cases = {
      {"AsciiValue", "UNWIND [$p] AS i RETURN i.x", ascii, grpc::StatusCode::INTERNAL,
       "type error: cannot read property .x of Scalar(String(\"xxx"},
      {"TwoByteValue", "UNWIND [$p] AS i RETURN i.x", two_byte, grpc::StatusCode::INTERNAL,
       "type error: cannot read property .x of Scalar(String(\"\xC3\xA9"},
      {"TwoByteValueShifted", "UNWIND [$p] AS i RETURN i.x", shifted, grpc::StatusCode::INTERNAL,
       "type error: cannot read property .x of Scalar(String(\"y\xC3\xA9"},
      {"FourByteValue", "UNWIND [$p] AS i RETURN i.x", four_byte, grpc::StatusCode::INTERNAL,
       "type error: cannot read property .x of Scalar(String(\"\xF0\x9F\x98\x80"},
      {"NameInTheScript", "MATCH (`" + two_byte + "`) MATCH (`" + two_byte + "`) RETURN 1", "",
       grpc::StatusCode::INVALID_ARGUMENT, ""},
      {"IndexNameInTheScript",
       "CALL db.index.fulltext.queryNodes('" + four_byte +
           "', 'a', {limit: 1}) YIELD node RETURN node",
       "", grpc::StatusCode::INTERNAL, ""},
      // An answer refused for its nesting names the column, whose name may be any length.
      {"ColumnNameOfAnAnswerTooDeep",
       "UNWIND [1] AS a RETURN " + repeat("[", 50) + "1" + repeat("]", 50) + " AS `" + two_byte +
           "`",
       "", grpc::StatusCode::RESOURCE_EXHAUSTED, "the value at row 1, column \"\xC3\xA9",
       "return a flatter value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::CypherRequest req;
    req.set_query(c.query);
    if (!c.param.empty()) (*req.mutable_params()->mutable_fields())["p"].set_string_value(c.param);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    v1::CypherResponse out;
    const grpc::Status st = stub->ExecuteCypher(&ctx, req, &out);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message().substr(0, 200);
    const std::string& m = st.error_message();
    EXPECT_TRUE(m.starts_with(c.starts)) << m.substr(0, 200);
    EXPECT_LE(m.size(), kMaxStatusMessageBytes);
    EXPECT_TRUE(m.ends_with(c.ends)) << m.substr(m.size() - std::min<size_t>(m.size(), 40));
    EXPECT_TRUE(common::valid_utf8(m));
  }

  // A short text is answered whole.
  v1::CypherRequest req;
  req.set_query("UNWIND [1] AS i RETURN i.x");
  grpc::ClientContext ctx;
  v1::CypherResponse out;
  const grpc::Status st = stub->ExecuteCypher(&ctx, req, &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "type error: cannot read property .x of Scalar(Int(1))");
}

}  // namespace
}  // namespace kelvarin::server
