// The baseline for throughput: the least a FastCGI responder can do with
// libfcgi. It reads the body and answers a fixed JSON reply with the same
// status line and headers as the service.
//   minimal_responder             libfcgi's classic accept loop, whose close
//                                 waits for the peer to close first
//   minimal_responder --detach    FCGX_Accept_r, closing at once as the
//                                 service does on its Unix socket
//   ... --cgi                     the status as a CGI Status: header, as the
//                                 service's "http_framing": "cgi" has it
#include <fcgiapp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr char kReply[] =
    "HTTP/1.1 200 OK\r\nServer: dln\r\nCache-Control: no-cache\r\n"
    "Content-Type: application/json; charset=UTF-8\r\nContent-Length: 12\r\n\r\n{\"result\":0}\r\n";
constexpr char kCgiReply[] =
    "Status: 200 OK\r\nServer: dln\r\nCache-Control: no-cache\r\n"
    "Content-Type: application/json; charset=UTF-8\r\nContent-Length: 12\r\n\r\n{\"result\":0}\r\n";
bool cgi = false;

void answer(FCGX_Stream* in, FCGX_Stream* out, FCGX_ParamArray params, std::vector<char>& body) {
  const char* length_text = FCGX_GetParam("CONTENT_LENGTH", params);
  const long length = length_text != nullptr ? std::strtol(length_text, nullptr, 10) : 0;
  if (length > 0) {
    body.resize(static_cast<size_t>(length));
    FCGX_GetStr(body.data(), static_cast<int>(length), in);
  }
  if (cgi) {
    FCGX_PutStr(kCgiReply, sizeof kCgiReply - 1, out);
  } else {
    FCGX_PutStr(kReply, sizeof kReply - 1, out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char> body;
  bool detach = false;
  for (int i = 1; i < argc; ++i) {
    detach = detach || std::strcmp(argv[i], "--detach") == 0;
    cgi = cgi || std::strcmp(argv[i], "--cgi") == 0;
  }
  if (detach) {
    FCGX_Init();
    FCGX_Request request;
    FCGX_InitRequest(&request, 0, 0);
    while (FCGX_Accept_r(&request) >= 0) {
      answer(request.in, request.out, request.envp, body);
      FCGX_Detach(&request);
    }
    return 0;
  }
  FCGX_Stream* in = nullptr;
  FCGX_Stream* out = nullptr;
  FCGX_Stream* err = nullptr;
  FCGX_ParamArray params = nullptr;
  while (FCGX_Accept(&in, &out, &err, &params) >= 0) answer(in, out, params, body);
  return 0;
}
