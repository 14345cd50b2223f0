// A headless chromium that a test drives as a person would: open a page,
// log in when the web server asks, click controls found by their visible
// names, type, change the window's size, look at what is shown.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace dorlane::testing {

using namespace std::chrono_literals;

struct BrowserReply {
  bool ok = false;
  std::string value;  // the command's value as JSON text ("null" for none)
  std::string error;  // why it failed, with what the page showed
};

class PageBrowser {
 public:
  // Screenshots, chromium's log and the canvas images go to `out`.
  explicit PageBrowser(const std::string& out);
  ~PageBrowser();
  PageBrowser(const PageBrowser&) = delete;
  PageBrowser& operator=(const PageBrowser&) = delete;

  // One command of browser.py --serve, a JSON object with "do"; the reply
  // within `timeout` (a failed reply when none came).
  BrowserReply command(const std::string& json, std::chrono::milliseconds timeout = 120s);

  // The usual commands.
  BrowserReply login(const std::string& name, const std::string& password);
  BrowserReply open(const std::string& url);
  BrowserReply click(const std::string& name, const std::string& near = "", int seconds = 10);
  BrowserReply wait_for(const std::string& text, int seconds = 30, bool gone = false);
  BrowserReply eval(const std::string& js);
  BrowserReply type(const std::string& text);
  BrowserReply resize(int width, int height);
  BrowserReply screenshot(const std::string& path);
  BrowserReply canvas(const std::string& path);

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// `text` as a JSON string literal.
std::string json_quote(const std::string& text);

}  // namespace dorlane::testing

// A browser step that must succeed, its error said when it does not.
#define ASSERT_DONE(reply)                  \
  do {                                      \
    const ::dorlane::testing::BrowserReply done_ = (reply); \
    ASSERT_TRUE(done_.ok) << done_.error;   \
  } while (0)
#define EXPECT_DONE(reply)                  \
  do {                                      \
    const ::dorlane::testing::BrowserReply done_ = (reply); \
    EXPECT_TRUE(done_.ok) << done_.error;   \
  } while (0)
