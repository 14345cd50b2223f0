// Whether what a browser shows of a desktop is what its X server shows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/browser.h"
#include "support/process.h"

namespace dorlane::testing {

// Whether the page's canvas shows what the X server shows: the root window
// taken from the server differs from the canvas in few pixels.
inline ::testing::AssertionResult canvas_shows_the_screen(PageBrowser& browser, const std::string& user, int number,
                                                   const std::string& out) {
  // The last updates of a change may still be on their way.
  std::string last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::this_thread::sleep_for(1s);
    const BrowserReply canvas = browser.canvas(out + "/canvas.png");
    if (!canvas.ok) return ::testing::AssertionFailure() << canvas.error;
    const RunResult grab = run({"/usr/bin/import", "-display", ":" + std::to_string(number), "-window", "root",
                                out + "/server.png"},
                               SpawnOptions{.env = {"XAUTHORITY=/home/" + user + "/.Xauthority"}});
    if (grab.status != 0) return ::testing::AssertionFailure() << "import: " << grab.err;
    const RunResult difference =
        run({"/usr/bin/compare", "-metric", "AE", "-fuzz", "10%", out + "/canvas.png", out + "/server.png", "null:"});
    const std::string size = run({"/usr/bin/identify", "-format", "%wx%h", out + "/server.png"}).out;
    const double pixels = std::atof(size.c_str()) * std::atof(size.c_str() + size.find('x') + 1);
    if (difference.status == 0 || (difference.status == 1 && std::stod("0" + difference.err) < pixels / 100)) {
      return ::testing::AssertionSuccess();
    }
    last = "canvas " + canvas.value + ", server " + size + ", differing: " + difference.err;
  }
  return ::testing::AssertionFailure() << last;
}

}  // namespace dorlane::testing
