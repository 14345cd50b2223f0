// The baseline for throughput: the least a FastCGI responder can do with
// libfcgi's classic accept loop. It reads the body and answers a fixed JSON
// reply with the same status line and headers as the service.
#include <fcgiapp.h>

#include <cstdlib>
#include <vector>

int main() {
  FCGX_Stream* in = nullptr;
  FCGX_Stream* out = nullptr;
  FCGX_Stream* err = nullptr;
  FCGX_ParamArray params = nullptr;
  std::vector<char> body;
  while (FCGX_Accept(&in, &out, &err, &params) >= 0) {
    const char* length_text = FCGX_GetParam("CONTENT_LENGTH", params);
    const long length = length_text != nullptr ? std::strtol(length_text, nullptr, 10) : 0;
    if (length > 0) {
      body.resize(static_cast<size_t>(length));
      FCGX_GetStr(body.data(), static_cast<int>(length), in);
    }
    FCGX_FPrintF(out,
                 "HTTP/1.1 200 OK\r\nServer: dln\r\nCache-Control: no-cache\r\n"
                 "Content-Type: application/json; charset=UTF-8\r\nContent-Length: 12\r\n\r\n{\"result\":0}\r\n");
  }
  return 0;
}
