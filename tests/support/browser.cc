/*
 * Drives a browser through a python child that takes one JSON command per line on its stdin and
 * answers each with one JSON line on its stdout. The constructor forks the child and keeps one end
 * of each pipe; the named steps build their command text and pass it to command(), which writes it
 * and waits for the answer. Commands therefore run strictly one after another.
 */
#include "support/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "json/json.h"
#include "support/sandbox.h"

namespace dorlane::testing {

// The result carries its own quotation marks, so callers splice it into a command without adding
// any.
std::string json_quote(const std::string& text) {
  JsonBuffer buffer;
  JsonWriter writer(buffer);
  write_string(writer, text);
  return std::string(buffer.GetString(), buffer.GetSize());
}

PageBrowser::PageBrowser(const std::string& out) {
  int to[2];
  int from[2];
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) std::abort();
  pid_ = fork();
  if (pid_ == 0) {
    // The copies made by dup2 lose O_CLOEXEC, so the child keeps just these two across execve
    // while the original pipe ends close.
    dup2(to[0], 0);
    dup2(from[1], 1);
    const std::string script = host_path(DORLANE_BROWSER);
    const char* argv[] = {"python3", script.c_str(), "--serve", out.c_str(), nullptr};
    const char* env[] = {"PATH=/usr/bin:/bin", "HOME=/tmp", nullptr};
    execve("/usr/bin/python3", const_cast<char* const*>(argv), const_cast<char* const*>(env));
    _exit(127);
  }
  // The parent must drop the child's ends: with its own copy of from[1] open, read() would never
  // report the end of the child's output.
  close(to[0]);
  close(from[1]);
  to_ = to[1];
  from_ = from[0];
}

PageBrowser::~PageBrowser() {
  close(to_);  // browser.py closes chromium at the end of its input
  close(from_);
  // Up to 300 checks 50 ms apart give the child about 15 s to end by itself before it is killed
  // and reaped.
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(50000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

BrowserReply PageBrowser::command(const std::string& json, std::chrono::milliseconds timeout) {
  BrowserReply reply;
  const std::string line = json + "\n";
  if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    reply.error = "browser.py does not read its commands";
    return reply;
  }
  // The deadline is fixed once, so an answer arriving in many pieces cannot stretch the wait
  // beyond `timeout`.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = buffer_.find('\n')) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{from_, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
      reply.error = "no answer from browser.py to " + json;
      return reply;
    }
    char chunk[65536];
    const ssize_t got = read(from_, chunk, sizeof chunk);
    if (got <= 0) {
      reply.error = "browser.py ended";
      return reply;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  std::string text = buffer_.substr(0, end);
  // Bytes after the line end stay in buffer_ and are looked at first by the next command.
  buffer_.erase(0, end + 1);
  JsonDocument document;
  if (document.Parse(text.c_str()).HasParseError() || !document.IsObject()) {
    reply.error = "not an answer: " + text;
    return reply;
  }
  reply.ok = find_member(document, "ok").IsTrue();
  const JsonValue& error = find_member(document, "error");
  if (error.IsString()) reply.error = string_text(error);
  JsonBuffer value;
  JsonWriter writer(value);
  // The value is written back as JSON text, so a string keeps its quotes: a script yielding
  // refused is compared with "\"refused\"".
  find_member(document, "value").Accept(writer);
  reply.value.assign(value.GetString(), value.GetSize());
  return reply;
}

BrowserReply PageBrowser::login(const std::string& name, const std::string& password) {
  return command(R"({"do":"login","name":)" + json_quote(name) + R"(,"password":)" + json_quote(password) + "}");
}
BrowserReply PageBrowser::open(const std::string& url) {
  return command(R"({"do":"open","url":)" + json_quote(url) + "}");
}
BrowserReply PageBrowser::click(const std::string& name, const std::string& near, int seconds) {
  return command(R"({"do":"click","name":)" + json_quote(name) + R"(,"near":)" + json_quote(near) +
                 R"(,"timeout":)" + std::to_string(seconds) + "}");
}
// `seconds` is the limit given to the child; command() still applies its own default of 120 s, so
// a longer wait would fail here first.
BrowserReply PageBrowser::wait_for(const std::string& text, int seconds, bool gone) {
  return command(R"({"do":"wait","text":)" + json_quote(text) + R"(,"timeout":)" + std::to_string(seconds) +
                 R"(,"gone":)" + (gone ? "true" : "false") + "}");
}
BrowserReply PageBrowser::eval(const std::string& js) {
  return command(R"({"do":"eval","js":)" + json_quote(js) + "}");
}
BrowserReply PageBrowser::type(const std::string& text) {
  return command(R"({"do":"type","text":)" + json_quote(text) + "}");
}
BrowserReply PageBrowser::resize(int width, int height) {
  return command(R"({"do":"size","width":)" + std::to_string(width) + R"(,"height":)" + std::to_string(height) + "}");
}
BrowserReply PageBrowser::screenshot(const std::string& path) {
  return command(R"({"do":"shot","path":)" + json_quote(path) + "}");
}
BrowserReply PageBrowser::canvas(const std::string& path) {
  return command(R"({"do":"canvas","path":)" + json_quote(path) + "}");
}

}  // namespace dorlane::testing
