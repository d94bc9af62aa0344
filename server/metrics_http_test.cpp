#include "server/metrics_http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "server/metrics_collect.h"
#include "server/prometheus.h"
#include "server/testutil/listener_fixture.h"

namespace kelvarin::server {
namespace {

using testing::CommandResult;
using testing::run_command;
using testing::shell_quote;

// Shard and raft rows as a node with one shard and its embedded group reports them, so that every
// node family appears on the page.
class FixedSource final : public NodeMetricsSource {
 public:
  void add_rows(NodeMetricsSnapshot& out) const override {
    out.stores.push_back({1, 4096, 3, 34, 10, 2, 7});
    out.hnsw.push_back({1, 0, 5, 4});
    out.vector_search.push_back({1, 0.25, 1.5, 3, 9});
    out.enrichment.push_back({1, "pending", 2});
    out.rafts.push_back({1, true, 1, 2, 40, 40, 40});
  }
};

MetricsHttpOptions loopback() {
  MetricsHttpOptions o;
  o.listen = "127.0.0.1:0";
  return o;
}

TEST(MetricsHttp, PagePassesPromtoolWithOnlyTheAcceptedWarnings) {
  ASSERT_TRUE(testing::have_program("promtool"))
      << "promtool is missing (Debian prometheus; scripts/install-deps.sh installs it)";
  node_metrics::mark_start();
  node_metrics::register_source(std::make_shared<FixedSource>());
  ::setenv("CPU_REQUEST", "250", 1);
  MetricsHttpListener ui(loopback());
  auto started = ui.start();
  ASSERT_TRUE(started) << started.error().display();
  common::TempDir dir("kelvarin-metrics");
  const std::string page = dir.sub("page.txt");
  const std::string head = dir.sub("head.txt");
  CommandResult fetch =
      run_command("curl -sS --max-time 20 -D " + shell_quote(head) + " -o " + shell_quote(page) +
                  " http://" + ui.local_address() + "/metrics");
  ASSERT_EQ(fetch.exit_code, 0) << fetch.output;
  std::string headers = testing::read_file(head);
  EXPECT_TRUE(headers.starts_with("HTTP/1.1 200 OK\r\n")) << headers;
  EXPECT_NE(headers.find("content-type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  std::string text = testing::read_file(page);
  EXPECT_TRUE(text.starts_with("# HELP kelvarin_llm_calls_total ")) << text;
  EXPECT_NE(text.find("\nkelvarin_raft_is_leader{group=\"1\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find("\nkelvarin_setting_info{key=\"resources.cpu_request_millis\",value=\"250\"} 1\n"),
      std::string::npos);

  // The names are fixed (dashboards rely on them); these are the lint findings they draw.
  const std::set<std::string> accepted = {
      "kelvarin_store_bytes_total non-counter metrics should not have \"_total\" suffix",
      "kelvarin_llm_latency_ms metric names should not contain abbreviated units",
      "kelvarin_llm_latency_ms non-summary metrics should not have \"quantile\" label",
      "kelvarin_vector_search_ms metric names should not contain abbreviated units",
      "kelvarin_vector_search_ms non-summary metrics should not have \"quantile\" label",
  };
  CommandResult check = run_command("promtool check metrics < " + shell_quote(page));
  std::set<std::string> findings;
  size_t pos = 0;
  const std::string& out = check.output;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty()) findings.insert(line);
  }
  for (const std::string& f : findings) {
    EXPECT_TRUE(accepted.contains(f)) << "new promtool finding: " << f;
  }
  // promtool exits 3 for lint findings alone and 1 for a page it cannot parse.
  EXPECT_TRUE(check.exit_code == 0 || (check.exit_code == 3 && !findings.empty()))
      << check.exit_code << "\n"
      << check.output;

  // Nothing else is served on this port.
  CommandResult other = run_command("curl -sS -o /dev/null -w '%{http_code}' http://" +
                                    ui.local_address() + "/assets/x.js");
  EXPECT_EQ(other.output, "404");
  CommandResult post = run_command("curl -sS -o /dev/null -w '%{http_code}' -X POST http://" +
                                   ui.local_address() + "/metrics");
  EXPECT_EQ(post.output, "404");
  // HEAD gets the head of the page, with a length, and no body.
  CommandResult probe =
      run_command("curl -sS --max-time 20 -I http://" + ui.local_address() + "/metrics");
  EXPECT_TRUE(probe.output.starts_with("HTTP/1.1 200 OK\r\n")) << probe.output;
  EXPECT_NE(probe.output.find("content-type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << probe.output;
  EXPECT_NE(probe.output.find("content-length: "), std::string::npos) << probe.output;
  ui.shutdown();
  ::unsetenv("CPU_REQUEST");
}

// Connections that say nothing, or trickle a request head, hold a slot only until the first-bytes
// deadline: then scrapers get in again.
TEST(MetricsHttp, SilentConnectionsGiveWayToScrapers) {
  MetricsHttpOptions options = loopback();
  options.max_connections = 4;
  options.first_bytes_timeout = std::chrono::milliseconds(300);
  MetricsHttpListener ui(options);
  auto started = ui.start();
  ASSERT_TRUE(started) << started.error().display();
  std::vector<int> held;
  for (size_t i = 0; i < options.max_connections; ++i) {
    held.push_back(testing::connect_raw(ui.port()));
  }
  // The last one starts a request and never finishes its head.
  ASSERT_TRUE(testing::send_all(held.back(), "GET /metrics HTTP/1.1\r\n"));
  EXPECT_TRUE(testing::read_to_end(held.back()).starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  held.pop_back();
  for (int fd : held) EXPECT_TRUE(testing::closed_by_server(fd));
  for (int fd : held) ::close(fd);
  // The server closes a connection a moment before its slot is counted free: a scrape that lands
  // in between is turned away, and the next one comes in.
  CommandResult scrape;
  for (int i = 0; i < 50 && scrape.output != "200"; ++i) {
    scrape = run_command("curl -sS --max-time 20 -o /dev/null -w '%{http_code}' http://" +
                         ui.local_address() + "/metrics");
  }
  EXPECT_EQ(scrape.output, "200");
}

// The deadline holds the whole request, body included: a client trickling its body gets 408 once
// it passes, on a new connection and on a kept one (there from the request's first byte).
TEST(MetricsHttp, TricklingBodiesAreCutOffAtTheDeadline) {
  MetricsHttpOptions options = loopback();
  options.first_bytes_timeout = std::chrono::milliseconds(300);
  MetricsHttpListener ui(options);
  auto started = ui.start();
  ASSERT_TRUE(started) << started.error().display();
  const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n";
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept" : "new");
    const int fd = testing::connect_raw(ui.port());
    if (kept) {
      // A first request whose answer is a head alone, read to its end.
      ASSERT_TRUE(testing::send_all(fd, "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string first;
      char c;
      while (!first.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) first.push_back(c);
      ASSERT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    }
    ASSERT_TRUE(testing::send_all(fd, head + "bo"));
    // Each byte well within the idle timeout, all of them past the deadline.
    for (char c : std::string("dy")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (!testing::send_all(fd, std::string(1, c))) break;
    }
    EXPECT_TRUE(testing::read_to_end(fd).starts_with("HTTP/1.1 408 Request Timeout\r\n"));
    ::close(fd);
  }
}

// A HEAD request gets a head and no body, whatever it asks for: on a kept-alive connection the
// next answer follows right after the head.
TEST(MetricsHttp, HeadAnswersCarryNoBody) {
  MetricsHttpListener ui(loopback());
  auto started = ui.start();
  ASSERT_TRUE(started) << started.error().display();
  struct Case {
    const char* target;
    const char* status_line;
  };
  for (const Case& c : {Case{"/metrics", "HTTP/1.1 200 OK\r\n"},
                        Case{"/elsewhere", "HTTP/1.1 404 Not Found\r\n"}}) {
    SCOPED_TRACE(c.target);
    const int fd = testing::connect_raw(ui.port());
    ASSERT_TRUE(testing::send_all(fd, std::string("HEAD ") + c.target +
                                          " HTTP/1.1\r\nHost: x\r\n\r\n"
                                          "GET /nope HTTP/1.1\r\nHost: x\r\n"
                                          "Connection: close\r\n\r\n"));
    const std::string reply = testing::read_to_end(fd);
    ::close(fd);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
    const size_t head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << reply;
    EXPECT_TRUE(reply.substr(head_end + 4).starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nnot found")) << reply;
  }
}

// HTTP/1.1 servers accept a request target in absolute form as well as in origin form (what a
// client speaking through a proxy, or one configured with the proxy's habits, sends): the page is
// found by the target's path either way, and the query never belongs to the path.
TEST(MetricsHttp, TheTargetsPathFindsThePageInEveryForm) {
  MetricsHttpListener ui(loopback());
  auto started = ui.start();
  ASSERT_TRUE(started) << started.error().display();
  const std::string host = ui.local_address();
  struct Case {
    std::string target;
    const char* status;
  };
  const Case cases[] = {
      {"/metrics", "200"},
      {"/metrics?format=text", "200"},
      {"http://" + host + "/metrics", "200"},
      {"HTTP://" + host + "/metrics?x=1", "200"},
      {"http://" + host + "/elsewhere", "404"},
      {"http://" + host, "404"},
      {"/http://" + host + "/metrics", "404"},
  };
  for (const Case& c : cases) {
    CommandResult r = run_command("curl -sS --max-time 20 -o /dev/null -w '%{http_code}' " +
                                  std::string("--request-target ") + shell_quote(c.target) +
                                  " http://" + host + "/");
    EXPECT_EQ(r.output, c.status) << c.target;
  }
}

// A request body means nothing here, yet it is read: a GET that carries one is still answered
// with the page, and a kept connection goes on with the next request; other methods on the page
// find no route (404), a body above the bound 413.
TEST(MetricsHttp, RequestBodiesAreReadAndOtherMethodsFindNoRoute) {
  MetricsHttpListener ui(loopback());
  auto started = ui.start();
  ASSERT_TRUE(started) << started.error().display();
  const std::string url = "http://" + ui.local_address() + "/metrics";
  common::TempDir dir("kelvarin-metrics-body");
  const std::string too_large = dir.sub("body");
  {
    const std::string big(64 * 1024 + 1, 'b');
    FILE* f = std::fopen(too_large.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(big.data(), 1, big.size(), f), big.size());
    std::fclose(f);
  }
  struct Case {
    std::string options;
    std::string statuses;  // status/new connections, one per request of the command line
  };
  const Case cases[] = {
      {"-X GET --data-binary hello " + url + " -o /dev/null " + url, "200/1 200/0 "},
      {"-X GET -H 'Transfer-Encoding: chunked' --data-binary hello " + url, "200/1 "},
      {"-X POST --data-binary hello " + url + " -o /dev/null " + url, "404/1 404/0 "},
      {"-X PUT " + url, "404/1 "},
      {"-X DELETE http://" + ui.local_address() + "/elsewhere", "404/1 "},
      {"-X GET --data-binary @" + shell_quote(too_large) + " " + url, "413/1 "},
  };
  for (const Case& c : cases) {
    CommandResult r = run_command(
        "curl -sS --max-time 20 -o /dev/null -w '%{http_code}/%{num_connects} ' " + c.options);
    EXPECT_EQ(r.output, c.statuses) << c.options;
  }
}

// An HTTP/1.0 client that asks to keep its connection learns from the answer that it was kept;
// without the word it waits for the close that ends an HTTP/1.0 answer, a whole idle timeout.
TEST(MetricsHttp, KeptHttp10ConnectionsAreAnnounced) {
  MetricsHttpListener ui(loopback());
  auto started = ui.start();
  ASSERT_TRUE(started) << started.error().display();
  struct Case {
    std::string name;
    std::string first;             // the first request's version and extra header lines
    std::string first_connection;  // the Connection field of its answer, "" for none
  };
  const Case cases[] = {
      {"1.0 keep-alive", "HTTP/1.0\r\nConnection: keep-alive\r\n", "keep-alive"},
      {"1.0 Keep-Alive among options", "HTTP/1.0\r\nConnection: foo, Keep-Alive\r\n", "keep-alive"},
      {"1.1 default", "HTTP/1.1\r\nHost: x\r\n", ""},
      {"1.1 keep-alive", "HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = testing::connect_raw(ui.port());
    // Both requests at once: the second (plain HTTP/1.0) ends the connection.
    ASSERT_TRUE(
        testing::send_all(fd, "GET /metrics " + c.first + "\r\n" + "HEAD /nope HTTP/1.0\r\n\r\n"));
    const std::string reply = testing::read_to_end(fd);
    ::close(fd);
    const size_t head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << reply;
    const std::string first_head = reply.substr(0, head_end + 2);
    EXPECT_TRUE(first_head.starts_with("HTTP/1.1 200 OK\r\n")) << first_head;
    const size_t at = first_head.find("\r\nconnection: ");
    const std::string connection =
        at == std::string::npos
            ? ""
            : first_head.substr(at + 14, first_head.find("\r\n", at + 2) - at - 14);
    EXPECT_EQ(connection, c.first_connection) << first_head;
    const size_t second = reply.find("HTTP/1.1 404 Not Found\r\n", head_end);
    ASSERT_NE(second, std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\nconnection: close\r\n", second), std::string::npos) << reply;
  }
}

TEST(MetricsHttp, OversizedHeadersGet431) {
  MetricsHttpListener ui(loopback());
  auto started = ui.start();
  ASSERT_TRUE(started) << started.error().display();
  CommandResult r = run_command("curl -sS --max-time 20 -o /dev/null -w '%{http_code}' -H " +
                                shell_quote("x-big: " + std::string(70 * 1024, 'a')) + " http://" +
                                ui.local_address() + "/metrics");
  EXPECT_EQ(r.output, "431");
}

}  // namespace
}  // namespace kelvarin::server
