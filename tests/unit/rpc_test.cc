/*
 * Fixes the exact reply text for request bodies, along with the wording of error codes and HTTP
 * statuses. A body goes through answer_rpc_body, and its status and buffer are compared as plain
 * strings, so member order and number format are part of what is checked. The cases stay on paths
 * that need no running session.
 */
#include "frontend/rpc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/request_loop.h"

namespace dorlane {
namespace {

struct Answer {
  int status;
  std::string reply;
};

// The body is a copy because parsing overwrites it, and the reply is built with its size so that
// nothing after a NUL could be missed.
Answer answer(std::string body) {
  JsonBuffer response;
  const int status = answer_rpc_body(body.data(), response);
  return {status, std::string(response.GetString(), response.GetSize())};
}

TEST(Rpc, Envelope) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Left without its closing brace so that a case can append either an id or just "}".
  const std::string invalid = R"({"result":0,"error":{"code":-1,"message":"Invalid format"})";
  // Only bodies that fail to parse give 400 with an empty reply; errors inside a valid request
  // still give 200. An absent or null id is left out, while 0, false and "" are echoed, and 1e2
  // returns as 100.0. Method names match exactly, and the first of two wins. Empty params for
  // start give -6, but absent params for stop or an array for setsize give -1. The explicit length
  // carries the text past the NUL into the string.
  const std::vector<Case> cases = {
      {R"({"method":"nosuch","id":5})", 200, R"({"result":0,"error":{"code":-2,"message":"Unknown method"},"id":5})"},
      {R"({"id":1})", 200, invalid + R"(,"id":1})"},
      {R"({"method":5})", 200, invalid + "}"},
      {"[1,2]", 200, invalid + "}"},
      {"5", 200, invalid + "}"},
      {R"("start")", 200, invalid + "}"},
      {"null", 200, invalid + "}"},
      {R"({"method":"uploadLab"})", 200, R"({"result":0})"},
      {R"({"method":"uploadLab","id":null})", 200, R"({"result":0})"},
      {R"({"method":"uploadLab","id":0})", 200, R"({"result":0,"id":0})"},
      {R"({"method":"uploadLab","id":false})", 200, R"({"result":0,"id":false})"},
      {R"({"method":"uploadLab","id":""})", 200, R"({"result":0,"id":""})"},
      {R"({"method":"uploadLab","id":[]})", 200, R"({"result":0,"id":[]})"},
      {R"({"method":"uploadLab","id":{"a" : [1, "x"]}})", 200, R"({"result":0,"id":{"a":[1,"x"]}})"},
      {R"({"method":"uploadLab","id":1.0})", 200, R"({"result":0,"id":1.0})"},
      {R"({"method":"uploadLab","id":1e2})", 200, R"({"result":0,"id":100.0})"},
      {R"({"method":"uploadLab","id":"\u00e9\/"})", 200, "{\"result\":0,\"id\":\"\xc3\xa9/\"}"},
      {R"({"method":"Status","id":7})", 200, R"({"result":0,"error":{"code":-2,"message":"Unknown method"},"id":7})"},
      {R"({"method":"status ","id":7})", 200, R"({"result":0,"error":{"code":-2,"message":"Unknown method"},"id":7})"},
      {R"({"method":"uploadLab","method":"nosuch"})", 200, R"({"result":0})"},
      {R"({"method":"status","params":{"name":"none"},"id":"q"})", 200,
       R"({"result":0,"error":{"code":-5,"message":"Session does not exists"},"id":"q"})"},
      {R"({"method":"start","params":{}})", 200, R"({"result":0,"error":{"code":-6,"message":"Invalid parameter"}})"},
      {R"({"method":"stop"})", 200, invalid + "}"},
      {R"({"method":"setsize","params":[]})", 200, invalid + "}"},
      {R"({"method":"uploadLab"} x)", 400, ""},
      {R"({"method":"uploadLab")", 400, ""},
      {std::string("{\"method\":\"uploadLab\"}\0garbage", 31), 200, R"({"result":0})"},
  };
  for (const Case& c : cases) {
    const Answer got = answer(c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(got.reply, c.reply) << c.body;
  }
}

TEST(Rpc, ErrorMessages) {
  struct Case {
    int32_t code;
    const char* message;
  };
  // These texts go out word for word, as the -5 reply in the Envelope test shows, so rewording one
  // changes the replies. Codes without a text of their own, such as 0 and -18, fall back to
  // "Unknown error".
  const std::vector<Case> cases = {
      {-1, "Invalid format"}, {-2, "Unknown method"},     {-3, "Unable to spawn session"},
      {-4, "Session already exists"}, {-5, "Session does not exists"}, {-6, "Invalid parameter"},
      {-7, "Unknown error"},  {-8, "Invalid session number"}, {-9, "Forbidden"},
      {-10, "Busy"},          {-11, "Unknown error"},      {-12, "Session has no viewer"},
      {-13, "Not authorized"}, {-14, "Too many sessions"}, {-15, "No home directory"},
      {-16, "Login refused"}, {-17, "Account directory not answering"}, {-18, "Unknown error"},
      {0, "Unknown error"},
  };
  for (const Case& c : cases) EXPECT_STREQ(rpc_error_message(c.code), c.message) << c.code;
}

TEST(Rpc, StatusTexts) {
  struct Case {
    int status;
    const char* text;
  };
  // A status without its own text, like 201, gets the same "Bad Request" as 400, so the text alone
  // does not identify the status.
  const std::vector<Case> cases = {
      {200, "OK"},           {301, "Moved permanently"}, {302, "Found"},
      {304, "Not modified"}, {401, "Unauthorized"},      {403, "Forbidden"},
      {404, "Not Found"},    {418, "POST data size is too large"}, {500, "Internal error"},
      {400, "Bad Request"},  {201, "Bad Request"},
  };
  for (const Case& c : cases) EXPECT_STREQ(http_status_text(c.status), c.text) << c.status;
}

}  // namespace
}  // namespace dorlane
