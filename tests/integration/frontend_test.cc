// The service behind a real launcher, a real FastCGI client and lighttpd:
// exact response bytes, bad input, and shutdown.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fcgi_raw.h"
#include "support/process.h"
#include "support/service.h"
#include "support/web.h"

namespace dorlane::testing {
namespace {

// Sends requests to a running service through its FastCGI socket or through lighttpd and compares
// the replies with literal text. Tests build a Service of their own, so configuration, limits and
// signals do not leak from one to the next, and many end with an ordinary call to show that the
// service outlived the bad input. The refusal heads here are whole replies: no Content-Length and
// nothing after the blank line.
const std::string kHead400 = "HTTP/1.1 400 Bad Request\r\nServer: dln\r\nCache-Control: no-cache\r\n\r\n";
const std::string kHead418 = "HTTP/1.1 418 POST data size is too large\r\nServer: dln\r\nCache-Control: no-cache\r\n\r\n";
const std::string kHead500 = "HTTP/1.1 500 Internal error\r\nServer: dln\r\nCache-Control: no-cache\r\n\r\n";

// Content-Length counts the JSON alone, not the line break after it: for {"result":0} it says 12,
// while 14 bytes follow the blank line.
std::string ok(const std::string& json) {
  return "HTTP/1.1 200 OK\r\nServer: dln\r\nCache-Control: no-cache\r\nContent-Type: application/json; "
         "charset=UTF-8\r\nContent-Length: " +
         std::to_string(json.size()) + "\r\n\r\n" + json + "\r\n";
}

TEST(Frontend, ExactResponseBytes) {
  Service service;
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    // Left unset by {}, which relies on the helper to declare a length that covers the body; an
    // empty string is a set value and stands for a missing length.
    std::optional<std::string> content_length;
    std::string expected;
  };
  // The outer brace stays open so that a case can add an id before closing it, or close it at
  // once.
  const std::string invalid = R"({"result":0,"error":{"code":-1,"message":"Invalid format"})";
  // The plain uploadLab body is 22 bytes, so a declared 22 drops the trailing text, 10 cuts into
  // the value, and 100 promises bytes that never come. The declared length is judged before the
  // bytes are counted: 1048577 gets 418 although only 22 are sent. Bodies with a NUL need their
  // explicit size (25 is 22 + 1 + 2), since a string built from a bare literal would end at the
  // NUL.
  const std::vector<Case> cases = {
      {"unknown method", "POST", R"({"method":"x","id":5})", {},
       ok(R"({"result":0,"error":{"code":-2,"message":"Unknown method"},"id":5})")},
      {"no method", "POST", R"({"id":1})", {}, ok(invalid + R"(,"id":1})")},
      {"numeric method", "POST", R"({"method":5})", {}, ok(invalid + "}")},
      {"array body", "POST", "[1,2]", {}, ok(invalid + "}")},
      {"uploadLab", "POST", R"({"method":"uploadLab","id":"a\"b"})", {}, ok(R"({"result":0,"id":"a\"b"})")},
      {"uploadLab double id", "POST", R"({"method":"uploadLab","id":1e2})", {}, ok(R"({"result":0,"id":100.0})")},
      {"status of nothing", "POST", R"({"method":"status","params":{"name":"lab"},"id":3})", {},
       ok(R"({"result":0,"error":{"code":-5,"message":"Session does not exists"},"id":3})")},
      {"GET", "GET", "", "", kHead400},
      {"GET with body", "GET", R"({"method":"uploadLab"})", {}, kHead400},
      {"lower-case post", "post", R"({"method":"uploadLab"})", {}, kHead400},
      {"post with blank", "POST ", R"({"method":"uploadLab"})", {}, kHead400},
      {"no CONTENT_LENGTH", "POST", R"({"method":"uploadLab"})", "", kHead400},
      {"CONTENT_LENGTH 0", "POST", R"({"method":"uploadLab"})", "0", kHead400},
      {"CONTENT_LENGTH negative", "POST", R"({"method":"uploadLab"})", "-4", kHead400},
      {"CONTENT_LENGTH not a number", "POST", R"({"method":"uploadLab"})", "abc", kHead400},
      {"CONTENT_LENGTH too large", "POST", R"({"method":"uploadLab"})", "100", kHead500},
      {"CONTENT_LENGTH beyond max_body_size", "POST", R"({"method":"uploadLab"})", "1048577", kHead418},
      {"a number beyond the largest double", "POST", R"({"method":"uploadLab","id":10e308})", {}, kHead400},
      {"CONTENT_LENGTH cuts a complete prefix", "POST", R"({"method":"uploadLab"}   trailing)", "22",
       ok(R"({"result":0})")},
      {"CONTENT_LENGTH cuts the value", "POST", R"({"method":"uploadLab"})", "10", kHead400},
      {"text after value", "POST", R"({"method":"uploadLab"} x)", {}, kHead400},
      {"NUL after value", "POST", std::string("{\"method\":\"uploadLab\"}\0zz", 25), {}, ok(R"({"result":0})")},
      {"NUL inside string", "POST", std::string("{\"method\":\"upl\0adLab\"}", 22), {}, kHead400},
      {"not UTF-8", "POST", "{\"method\":\"uploadLab\",\"id\":\"\xff\xfe\x80\"}", {},
       ok("{\"result\":0,\"id\":\"\xff\xfe\x80\"}")},
      {"deep nesting", "POST", std::string(200000, '[') + std::string(200000, ']'), {}, kHead400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service.request(c.method, c.body, c.content_length).raw, c.expected) << c.name;
  }
  // One process has taken the whole table, including 200000 nested arrays, which could exhaust the
  // stack of a recursive parser.
  EXPECT_TRUE(service.process().running());
}

// With "http_framing": "cgi" every reply begins with a CGI Status header
// instead of the status line, the rest byte for byte the same.
TEST(Frontend, CgiFramingFramesEveryStatusAsAHeader) {
  // The limit of 100 lets a body of 101 blanks go over it by a single byte.
  Service service(R"({"http_framing": "cgi", "max_body_size": 100})");
  const std::string rest = "Server: dln\r\nCache-Control: no-cache\r\n";
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"200", "POST", R"({"method":"uploadLab"})", "Status: 200 OK\r\n"},
      {"400 (not POST)", "GET", R"({"method":"uploadLab"})", "Status: 400 Bad Request\r\n"},
      {"418 (too large)", "POST", std::string(101, ' '), "Status: 418 POST data size is too large\r\n"},
  };
  for (const Case& c : cases) {
    const Reply reply = service.request(c.method, c.body);
    // rfind with position 0 can match only at the start, so this is a prefix test; the reply is
    // printed because the comparison itself shows just a position.
    EXPECT_EQ(reply.raw.rfind(c.head + rest, 0), 0u) << c.name << ": " << reply.raw;
  }
  EXPECT_EQ(service.call(R"({"method":"uploadLab"})").raw,
            "Status: 200 OK\r\n" + rest + "Content-Type: application/json; charset=UTF-8\r\nContent-Length: 12\r\n\r\n"
            R"({"result":0})" "\r\n");
}

TEST(Frontend, LargeBodyAndIdAreAnsweredWhole) {
  Service service;
  // A FastCGI record carries at most 65535 bytes of content, so an id of this size needs at least
  // five records each way.
  const std::string id(300000, 'x');
  const Reply reply = service.call(R"({"method":"uploadLab","id":")" + id + "\"}");
  EXPECT_EQ(reply.raw, ok(R"({"result":0,"id":")" + id + "\"}"));
}

TEST(Frontend, ABodyBeyondTheMemoryLimitIsAnswered500AndTheServiceGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  // The size limit is set far above the 60 MB body, so that memory is what runs out and the answer
  // is 500, not 418.
  Service service(R"({"max_body_size": 200000000})");
  EXPECT_EQ(service.call(R"({"method":"uploadLab"})").json, R"({"result":0})");
  // Room for the 60 MB body, not for the document of its 30 million numbers.
  const std::string vm = proc_status_field(service.pid(), "VmSize");
  // VmSize is in kB and atoll stops at the unit; 200 MiB are added and the sum is turned into
  // bytes. With 50000 kB this gives (50000 + 204800) * 1024 = 260915200.
  const rlim_t limit = (static_cast<rlim_t>(std::atoll(vm.c_str())) + 200 * 1024) * 1024;
  const rlimit tight{limit, limit};
  // This lowers the limit of the running service, not of the test, and it stays in force for the
  // last call below.
  ASSERT_EQ(prlimit(service.pid(), RLIMIT_AS, &tight, nullptr), 0);
  std::string numbers = "[1";
  numbers.reserve(60000000);
  while (numbers.size() < 60000000) numbers += ",1";
  // Two bytes per number make 30 million numbers in 60000000 bytes, and the bracket adds one more.
  numbers += "]";
  EXPECT_EQ(service.call(numbers).raw, kHead500);
  EXPECT_TRUE(service.process().running());
  EXPECT_EQ(service.call(R"({"method":"uploadLab","id":2})").json, R"({"result":0,"id":2})");
}

TEST(Frontend, ClientsThatHangUpDoNotStopTheService) {
  Service service;
  // 1000 bytes are declared but only ten are sent, so this body never becomes complete.
  const Params post = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "1000"}};
  EXPECT_TRUE(send_and_hang_up(kSocketPath, post, R"({"method":)", false));
  // Here 22 is the true length: the request is whole, and it is the reply that loses its reader.
  const Params whole = {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "22"}};
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(send_and_hang_up(kSocketPath, whole, R"({"method":"uploadLab"})", true));
  EXPECT_EQ(service.call(R"({"method":"uploadLab","id":1})").json, R"({"result":0,"id":1})");
  EXPECT_TRUE(service.process().running());
}

// A request refused before its body is read, whose body is still on its
// way: the service reads and drops the rest first, so the client can finish
// sending and then reads the refusal (cgi-fcgi gave up with nothing
// otherwise, now and then, when its request came in pieces).
TEST(Frontend, ARefusalWaitsForTheRestOfTheBody) {
  Service service;
  struct Case {
    const char* name;
    Params params;
    const char* status;
  };
  const std::string body = R"({"method":"uploadLab"})";
  const Case cases[] = {
      {"a method other than POST", {{"REQUEST_METHOD", "PUT"}, {"CONTENT_LENGTH", "22"}}, "HTTP/1.1 400 Bad Request"},
      {"beyond max_body_size", {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "1048577"}},
       "HTTP/1.1 418 POST data size is too large"},
  };
  for (const Case& c : cases) {
    const std::string request = encode_fcgi_request(c.params, body);
    // This needs the body to lie in one piece in the encoded request; the cut falls right before
    // its first byte.
    const size_t header = request.find(body);  // the begin record and the parameters
    const int fd = send_part_and_stall(kSocketPath, c.params, body, header);
    ASSERT_GE(fd, 0) << c.name;
    // Time for the service to see the parameters and decide on the refusal; one that closed at
    // once would do so now and make the send below fail.
    std::this_thread::sleep_for(300ms);
    const std::string rest = request.substr(header);
    // MSG_NOSIGNAL turns a closed connection into a failed send; otherwise SIGPIPE could end the
    // test program.
    EXPECT_EQ(send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()))
        << c.name << ": the service closed before the body was sent";
    std::string reply;
    char chunk[4096];
    // Reads until the service closes the connection, since a reply may arrive in several pieces.
    for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<size_t>(got));
    close(fd);
    // A search, not a comparison, because the raw bytes still carry the FastCGI record headers.
    EXPECT_NE(reply.find(c.status), std::string::npos) << c.name;
  }
  EXPECT_EQ(service.call(R"({"method":"uploadLab","id":1})").json, R"({"result":0,"id":1})");
}

TEST(Frontend, ThroughLighttpd) {
  Service service;
  // Declared after the service, so it is destroyed first and lighttpd does not outlast what it
  // forwards to.
  WebServer web;
  const HttpResult result = curl("POST", R"({"method":"uploadLab","id":9})");
  EXPECT_EQ(result.status, 200);
  // lighttpd frames the body by Content-Length: the browser sees the JSON alone.
  EXPECT_EQ(result.body, R"({"result":0,"id":9})");
  EXPECT_EQ(curl("POST", "{oops").status, 400);
  EXPECT_EQ(curl("GET", "").status, 400);
  const HttpResult error = curl("POST", R"({"method":"nosuch"})");
  // An unknown method is reported inside the JSON with HTTP status 200; only a request that cannot
  // be read as one, like the two above, gets 400.
  EXPECT_EQ(error.status, 200);
  EXPECT_EQ(error.body, R"({"result":0,"error":{"code":-2,"message":"Unknown method"}})");
}

TEST(Frontend, SigintWhileWaitingEndsTheService) {
  Service service;
  // The answered call proves that the service is up and has no request in hand when the signal
  // comes.
  EXPECT_EQ(service.call(R"({"method":"uploadLab"})").json, R"({"result":0})");
  service.process().signal(SIGINT);
  EXPECT_EQ(service.process().wait(15s), 0);
  EXPECT_EQ(service.process().out(), "Killing all..\n");
}

TEST(Frontend, SigtermEndsTheServiceLikeSigint) {
  Service service;
  EXPECT_EQ(service.call(R"({"method":"uploadLab"})").json, R"({"result":0})");
  service.process().signal(SIGTERM);
  EXPECT_EQ(service.process().wait(15s), 0);
  EXPECT_EQ(service.process().out(), "Killing all..\n");
}

}  // namespace
}  // namespace dorlane::testing

namespace dorlane::testing {
namespace {

TEST(Frontend, SigintDuringARequestAnswersItFirst) {
  create_test_user("una", 2600);
  write_test_definitions();
  Service service;
  // "start" holds the request for a second after forking the runner.
  const std::string body = R"({"method":"start","params":{"app":"sleepy","name":"s","user":"una"}})";
  write_file("/tmp/.sandbox/start-body", body);
  // Started as a separate child because a blocking call would return only after the reply, too
  // late to send the signal during the request.
  Child client({"/usr/bin/cgi-fcgi", "-bind", "-connect", kSocketPath},
               SpawnOptions{.env = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(body.size())},
                            .stdin_path = "/tmp/.sandbox/start-body"});
  // A process of uid 2600 shows that the start is under way while its reply is still held back.
  ASSERT_TRUE(wait_until([&] { return !processes_of_user(2600).empty(); }));
  service.process().signal(SIGINT);
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(parse_reply(client.out()).json, R"({"result":{"number":1}})");
  EXPECT_EQ(service.process().wait(15s), 0);
  EXPECT_EQ(service.process().out(), "Killing all..\n");
  // The session was started and reported as number 1, yet the shutdown must end its processes too.
  EXPECT_TRUE(wait_until([] { return processes_of_user(2600).empty(); }));
}

}  // namespace
}  // namespace dorlane::testing
