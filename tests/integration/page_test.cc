// The people's page end to end: chromium logs in to lighttpd (the shipped
// snippet, mod_auth), the page calls the service in the identity mode as
// the logged-in person, shows that person's desktops and opens one through
// the bridge to its Xvnc; resizing, the clipboard, reconnecting and
// stopping as a person does them.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "integration/examples.h"
#include "integration/screen_check.h"
#include "support/browser.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/service.h"
#include "support/web.h"

namespace dorlane::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kAlice = 3201;
constexpr int kBob = 3202;
const std::string kPage = "http://127.0.0.1:8080/desktops/";

// alice's first desktop, as her programs see it.
constexpr int kDisplay = 1;
const std::string kAliceCookie = "/home/alice/.Xauthority";

// Whether alice's first desktop shows its terminal, waiting for it.
bool terminal_shown() {
  return wait_until([] {
    return run({"/usr/bin/xwininfo", "-root", "-tree"},
               SpawnOptions{.env = {"DISPLAY=:1", "XAUTHORITY=" + kAliceCookie}})
               .out.find("Desktop :1") != std::string::npos;
  }, 30s);
}

// The size of the area the page gives the desktop, "WxH".
std::string visible_area(PageBrowser& browser) {
  const BrowserReply area = browser.eval(
      "(() => { const s = document.getElementById('screen'); return s.clientWidth + 'x' + s.clientHeight; })()");
  return area.ok && area.value.size() > 2 ? area.value.substr(1, area.value.size() - 2) : area.error;
}

class Page : public ::testing::Test {
 protected:
  void SetUp() override {
    install_example_definitions();
    create_user_with_home("alice", kAlice);
    create_user_with_home("bob", kBob);
    write_web_logins({{"alice", "alice-secret"}, {"bob", "bob-secret"}});
    out_ = host_path(DORLANE_TEST_OUTPUT) + "/page/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(out_);
  }

  // The whole stack: the service in the identity mode, lighttpd with the
  // shipped snippet, the bridge. Tickets wait long enough for a slow
  // browser on a loaded machine.
  void start_stack(const std::string& extra_config = "") {
    service_.emplace(R"({"identity": "remote_user", "viewer_ticket_seconds": 600)" + extra_config + "}",
                     ServiceOptions{.socket_group = "www-data"});
    web_.emplace(shipped_site());
    bridge_ = start_bridge();
    ASSERT_TRUE(bridge_up()) << read_file(kBridgeLog);
  }

  // What happened behind the page, when it did not do what was expected.
  void TearDown() override {
    if (!HasFailure()) return;
    const auto tail = [](const std::string& text) { return text.substr(text.size() > 4000 ? text.size() - 4000 : 0); };
    if (service_) std::fprintf(stderr, "service:\n%s\n", tail(service_->process().err()).c_str());
    if (web_) std::fprintf(stderr, "lighttpd:\n%s\n", tail(web_->log()).c_str());
    std::fprintf(stderr, "bridge:\n%s\n", tail(read_file(kBridgeLog)).c_str());
  }

  // Ends the bridge as a restart of its unit would: the listener and every
  // connection of it.
  void end_bridge() {
    for (const pid_t pid : processes_named("python3")) {
      for (const std::string& argument : proc_strings(pid, "cmdline")) {
        if (argument.find("dorlane_token") != std::string::npos) kill(pid, SIGKILL);
      }
    }
    bridge_.wait(20s);
  }

  // `person` logs in (password PERSON-secret) and sees the page's list.
  static BrowserReply show_page(PageBrowser& browser, const std::string& person) {
    BrowserReply step = browser.login(person, person + "-secret");
    if (step.ok) step = browser.open(kPage);
    if (step.ok) step = browser.wait_for("Logged in as " + person);
    return step;
  }

  std::string out_;
  std::optional<Service> service_;
  std::optional<WebServer> web_;
  Child bridge_;
};

TEST_F(Page, APersonStartsADesktopUsesItAndItFollowsTheWindow) {
  start_stack();
  ASSERT_FALSE(HasFailure());
  PageBrowser browser(out_);
  ASSERT_DONE(show_page(browser, "alice"));
  ASSERT_DONE(browser.wait_for("You have no desktops running."));

  ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
  EXPECT_DONE(browser.wait_for("Starting Desktop in the browser"));
  ASSERT_DONE(browser.wait_for("Connected", 60));
  ASSERT_TRUE(terminal_shown());

  // The X screen takes the page's visible area.
  std::string area = visible_area(browser);
  EXPECT_TRUE(wait_until([&] { return screen_size(kDisplay, kAliceCookie) == area; }, 20s))
      << "screen " << screen_size(kDisplay, kAliceCookie) << ", page " << area;
  EXPECT_TRUE(canvas_shows_the_screen(browser, "alice", 1, out_));
  ASSERT_DONE(browser.screenshot(out_ + "/page.png"));

  // What is typed in the page reaches the desktop's terminal.
  ASSERT_DONE(browser.command(R"({"do":"point","x":200,"y":150,"click":true})"));
  ASSERT_DONE(browser.type("cd\ntouch typed-in-page\n"));
  struct stat typed {};
  EXPECT_TRUE(wait_until([&] { return stat("/home/alice/typed-in-page", &typed) == 0; }, 20s));
  EXPECT_EQ(typed.st_uid, static_cast<uid_t>(kAlice));

  // Smaller (still a usable size), then larger: the screen follows each
  // time, and still draws.
  for (const auto& [width, height] : {std::pair{900, 720}, std::pair{1180, 820}}) {
    ASSERT_DONE(browser.resize(width, height));
    area = visible_area(browser);
    EXPECT_TRUE(wait_until([&] { return screen_size(kDisplay, kAliceCookie) == area; }, 20s))
        << width << "x" << height << ": screen " << screen_size(kDisplay, kAliceCookie) << ", page " << area;
    EXPECT_TRUE(canvas_shows_the_screen(browser, "alice", 1, out_)) << width << "x" << height;
  }

  // Copy and paste, both ways.
  const SpawnOptions as_alice{.env = {"DISPLAY=:1", "XAUTHORITY=/home/alice/.Xauthority", "PATH=/usr/bin:/bin"},
                              .uid = kAlice, .gid = kAlice};
  Child owner({"/bin/sh", "-c", "printf from-the-desktop | xclip -selection clipboard -loops 3"}, as_alice);
  const std::string before_panel = screen_size(kDisplay, kAliceCookie);
  ASSERT_DONE(browser.click("Clipboard"));
  // The panel lies over the desktop: the desktop keeps its size.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(screen_size(kDisplay, kAliceCookie), before_panel);
  ASSERT_DONE(browser.screenshot(out_ + "/clipboard.png"));
  std::string copied;
  EXPECT_TRUE(wait_until([&] {
    copied = browser.eval("document.getElementById('clipboard-text').value").value;
    return copied == R"("from-the-desktop")";
  }, 20s)) << copied;
  ASSERT_DONE(browser.eval("document.getElementById('clipboard-text').select()"));
  ASSERT_DONE(browser.type("from the page"));
  ASSERT_DONE(browser.click("Send to desktop"));
  std::string pasted;
  EXPECT_TRUE(wait_until([&] {
    pasted = run({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, as_alice, 5s).out;
    return pasted == "from the page";
  }, 20s)) << pasted;
  owner.signal(SIGTERM);

  // The bridge restarts: the page says so and comes back by itself.
  end_bridge();
  EXPECT_DONE(browser.wait_for("The connection was lost", 30));
  // Meanwhile the last picture stays, dimmed, under the state in words.
  EXPECT_EQ(browser.eval("!document.getElementById('still').hidden && "
                         "document.getElementById('still-image').naturalWidth > 0")
                .value,
            "true");
  ASSERT_DONE(browser.screenshot(out_ + "/reconnecting.png"));
  bridge_ = start_bridge();
  ASSERT_TRUE(bridge_up());
  EXPECT_DONE(browser.wait_for("Connected", 60));
  EXPECT_TRUE(wait_until([&] { return browser.eval("document.getElementById('still').hidden").value == "true"; }, 10s))
      << "the kept picture goes once the new one is drawn";
  EXPECT_TRUE(canvas_shows_the_screen(browser, "alice", 1, out_)) << "after reconnecting";

  // Stopped by the administrator: the page says it has ended, and why.
  EXPECT_EQ(service_->call(R"({"method":"stop","params":{"name":"alice/desktop-1"}})").json, R"({"result":0})");
  EXPECT_DONE(browser.wait_for("desktop-1 has ended. An administrator stopped it.", 30));
  // Nothing of an ended desktop is offered: no full screen, no stop.
  EXPECT_EQ(browser.eval("document.getElementById('fullscreen').hidden && "
                         "document.getElementById('viewer-stop').hidden")
                .value,
            "true");
  ASSERT_DONE(browser.click("Back to the list"));
  EXPECT_DONE(browser.wait_for("You have no desktops running."));
  EXPECT_TRUE(wait_until([] { return processes_of_user(kAlice).empty(); }, 30s));
}

TEST_F(Page, EachPersonSeesTheirOwnAndStopsAfterAsking) {
  start_stack(R"(, "sessions_per_person": 1)");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(service_->call_as("alice", start_body("xvnc-desktop", "desktop-1", "alice")).json,
            R"({"result":{"number":1}})");

  // Without a login, or with a wrong one, nothing is served or done.
  EXPECT_EQ(curl("GET", "", "/desktops/").status, 401);
  EXPECT_EQ(curl("GET", "", "/desktops/", {"-u", "alice:wrong"}).status, 401);
  EXPECT_EQ(curl("POST", R"({"method":"desktops"})").status, 401);
  EXPECT_EQ(curl("POST", R"({"method":"view","params":{"name":"desktop-1"}})", "/dorlane", {"-u", "bob:x"}).status,
            401);
  {
    PageBrowser stranger(out_);
    ASSERT_DONE(stranger.login("alice", "wrong"));
    ASSERT_DONE(stranger.open(kPage));
    EXPECT_DONE(stranger.wait_for("401"));
    EXPECT_EQ(stranger.eval("document.body.innerText.includes('desktop-1')").value, "false");
  }

  // The page may load and connect to nothing but its own host.
  const std::string headers =
      run({"/usr/bin/curl", "-s", "-D", "-", "-o", "/dev/null", "-u", "bob:bob-secret", kPage}).out;
  EXPECT_NE(headers.find("Content-Security-Policy: default-src 'self';"), std::string::npos) << headers;

  // bob sees none of alice's, and gets no ticket for hers.
  PageBrowser browser(out_);
  ASSERT_DONE(browser.login("bob", "bob-secret"));
  ASSERT_DONE(browser.resize(360, 720));
  ASSERT_DONE(browser.open(kPage));
  ASSERT_DONE(browser.wait_for("Logged in as bob"));
  ASSERT_DONE(browser.wait_for("You have no desktops running."));
  EXPECT_EQ(browser.eval("document.body.innerText.includes('desktop-1')").value, "false");
  EXPECT_EQ(browser.eval(R"(fetch('/dorlane', {method: 'POST', headers: {'Content-Type': 'application/json'},
                body: JSON.stringify({method: 'view', params: {name: 'desktop-1'}})})
                .then((r) => r.json()).then((r) => r.error.code))")
                .value,
            "-5");
  // Readable on a narrow screen: nothing wider than the window.
  EXPECT_EQ(browser.eval("document.documentElement.scrollWidth <= innerWidth").value, "true");

  // With the keyboard alone: Tab to the "Start" of the desktop in the
  // browser, Enter.
  ASSERT_DONE(browser.eval("document.activeElement.blur()"));
  bool on_start = false;
  for (int tab = 0; tab < 10 && !on_start; ++tab) {
    ASSERT_DONE(browser.type("\t"));
    on_start = browser.eval("document.activeElement.textContent === 'Start' && "
                            "document.activeElement.closest('li').innerText.includes('Desktop in the browser')")
                   .value == "true";
  }
  ASSERT_TRUE(on_start);
  ASSERT_DONE(browser.type("\n"));
  ASSERT_DONE(browser.wait_for("Connected", 60));
  ASSERT_DONE(browser.screenshot(out_ + "/narrow.png"));
  ASSERT_DONE(browser.click("Back to the list"));
  ASSERT_DONE(browser.wait_for("desktop-1"));

  // One more is one too many: said in words, and nothing is left of it.
  ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
  EXPECT_DONE(browser.wait_for("You already have as many desktops as you may have at once.", 30));
  EXPECT_EQ(browser.eval("document.body.innerText.includes('-14')").value, "false");

  // Stopping asks once; cancelled, nothing happens.
  ASSERT_DONE(browser.click("Stop", "desktop-1"));
  ASSERT_DONE(browser.wait_for("Stop desktop-1?"));
  ASSERT_DONE(browser.click("Cancel"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(service_->call_as("bob", R"({"method":"list"})").json.find("desktop-1") != std::string::npos, true);
  ASSERT_DONE(browser.click("Stop", "desktop-1"));
  ASSERT_DONE(browser.click("Stop desktop"));
  EXPECT_DONE(browser.wait_for("You have no desktops running.", 30));
  EXPECT_TRUE(wait_until([] { return processes_of_user(kBob).empty(); }, 30s));
  EXPECT_FALSE(processes_of_user(kAlice).empty()) << "alice's desktop is untouched";
}

// A page of another site that alice opens while her login is cached: its
// form and its script post to the service with her login, and nothing they
// ask for is done.
TEST_F(Page, AnotherSiteCannotActThroughAPersonsLogin) {
  start_stack();
  ASSERT_FALSE(HasFailure());
  const std::string site = "/tmp/.sandbox/elsewhere";
  fs::create_directories(site);
  const std::string call = R"({"method":"start","params":{"app":"xvfb-desktop","name":"NAME"}})";
  const auto call_named = [&](const std::string& name) {
    std::string text = call;
    text.replace(text.find("NAME"), 4, name);
    return text;
  };
  // A form whose text/plain body spells a JSON call.
  std::string form = call_named("from-a-form");
  const size_t cut = form.rfind('}', form.size() - 2);
  write_file(site + "/form.html",
             "<form method=\"POST\" action=\"http://127.0.0.1:8080/dorlane\" enctype=\"text/plain\">"
             "<input name='" + form.substr(0, cut) + ",\"x\":\"' value='\"}}'></form>"
             "<script>document.forms[0].submit()</script>");
  write_file(site + "/fetch.html",
             "<p>elsewhere</p><script>\n"
             "fetch('http://127.0.0.1:8080/dorlane', {method: 'POST', mode: 'no-cors', credentials: 'include', "
             "body: '" + call_named("from-no-cors") + "'}).finally(() => { document.title += ' plain'; });\n"
             "fetch('http://127.0.0.1:8080/dorlane', {method: 'POST', credentials: 'include', "
             "headers: {'Content-Type': 'application/json'}, body: '" + call_named("from-cors") +
             "'}).catch(() => {}).finally(() => { document.title += ' json'; });\n"
             "</script>");
  chmod(site.c_str(), 0755);
  Child elsewhere({"/usr/bin/python3", "-m", "http.server", "8090", "--bind", "127.0.0.1", "--directory", site},
                  SpawnOptions{.env = {"PATH=/usr/bin:/bin"}, .uid = 65534, .gid = 65534});
  ASSERT_TRUE(wait_until([] { return run({"/usr/bin/curl", "-s", "-o", "/dev/null", "http://127.0.0.1:8090/"}).status == 0; }));

  PageBrowser browser(out_);
  ASSERT_DONE(show_page(browser, "alice"));
  const auto refusals = [this] {
    const std::string log = service_->process().err();
    size_t count = 0;
    for (size_t at = log.find("call refused (HTTP 403)"); at != std::string::npos;
         at = log.find("call refused (HTTP 403)", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_DONE(browser.open("http://127.0.0.1:8090/form.html"));
  EXPECT_TRUE(wait_until([&] { return refusals() >= 1; }, 30s)) << "the form's post reached the service and was refused";
  ASSERT_DONE(browser.open("http://127.0.0.1:8090/fetch.html"));
  ASSERT_DONE(browser.wait_for("elsewhere"));
  EXPECT_TRUE(wait_until([&] {
    const BrowserReply title = browser.eval("document.title");
    return title.value.find("plain") != std::string::npos && title.value.find("json") != std::string::npos;
  }, 30s));
  EXPECT_TRUE(wait_until([&] { return refusals() >= 2; }, 30s)) << "the script's plain post was refused";
  const std::string everything = service_->call(R"({"method":"list"})").json;
  EXPECT_EQ(everything, R"({"result":[]})") << "nothing another site asked for was started";
  EXPECT_TRUE(processes_of_user(kAlice).empty());

  // The page's own calls still work.
  ASSERT_DONE(browser.open(kPage));
  ASSERT_DONE(browser.wait_for("Logged in as alice"));
  ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
  ASSERT_DONE(browser.wait_for("Connected", 60));
}

// What a newcomer met, mended: no stray progress bar, only what a person can
// use offered with a sentence each, no failing request on load, a name of
// one's own, a clipboard per desktop, a stopped desktop that offers nothing
// and then is gone, and logging out.
TEST_F(Page, WhatAPersonExpects) {
  start_stack();
  ASSERT_FALSE(HasFailure());
  PageBrowser browser(out_);
  ASSERT_DONE(show_page(browser, "alice"));
  EXPECT_EQ(browser.eval("document.body.innerText.includes('Xvfb')").value, "false") << "no offer without a viewer";
  EXPECT_EQ(browser.eval("document.body.innerText.includes('A desktop of your own in this browser window')").value,
            "true")
      << "each offer says what it is";
  EXPECT_EQ(browser.eval("performance.getEntriesByType('resource').filter((e) => e.responseStatus >= 400).length")
                .value,
            "0")
      << "no request of the page fails";
  EXPECT_EQ(browser.eval("document.getElementById('progress').offsetParent === null").value, "true");

  // A name the service would refuse is refused in words; a good one is used.
  ASSERT_DONE(browser.eval("document.getElementById('new-name').value = 'a/b'"));
  ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
  ASSERT_DONE(browser.wait_for("no \"/\" and no line breaks"));
  // 40 accented letters fit in the field but are 80 bytes: refused with the
  // rule said in bytes, as the service counts.
  ASSERT_DONE(browser.eval("document.getElementById('problem').hidden = true"));
  ASSERT_DONE(browser.eval("document.getElementById('new-name').value = '\u00e9'.repeat(40)"));
  ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
  ASSERT_DONE(browser.wait_for("up to 64 bytes"));
  ASSERT_DONE(browser.eval("document.getElementById('new-name').value = 'my lab'"));
  ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
  ASSERT_DONE(browser.wait_for("Connected", 60));
  // The terminal opens in alice's home, not where the service runs.
  ASSERT_TRUE(terminal_shown());
  ASSERT_DONE(browser.command(R"({"do":"point","x":200,"y":150,"click":true})"));
  ASSERT_DONE(browser.type("pwd > /tmp/where-alice-is\n"));
  EXPECT_TRUE(wait_until([] { return read_file("/tmp/where-alice-is") == "/home/alice\n"; }, 20s))
      << read_file("/tmp/where-alice-is");
  EXPECT_EQ(browser.eval("document.getElementById('viewer-title').textContent").value,
            R"x("my lab (Desktop in the browser)")x");
  ASSERT_DONE(browser.click("Clipboard"));
  ASSERT_DONE(browser.eval("document.getElementById('clipboard-text').value = 'only for my lab'; "
                           "document.getElementById('clipboard-text').dispatchEvent(new Event('input'))"));
  ASSERT_DONE(browser.click("Back to the list"));
  EXPECT_EQ(browser.eval("document.getElementById('progress').offsetParent === null").value, "true")
      << "the progress bar is gone after the start";
  ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
  ASSERT_DONE(browser.wait_for("Connected", 60));
  EXPECT_EQ(browser.eval("document.getElementById('clipboard-text').value").value, R"("")")
      << "a new desktop's clipboard is its own";
  ASSERT_DONE(browser.click("Back to the list"));
  ASSERT_DONE(browser.click("Open", "my lab"));
  ASSERT_DONE(browser.wait_for("Connected", 60));
  EXPECT_EQ(browser.eval("document.getElementById('clipboard-text').value").value, R"("only for my lab")");
  ASSERT_DONE(browser.click("Back to the list"));

  // Stopped: at once it offers neither Open nor Stop, then it is gone.
  ASSERT_DONE(browser.click("Stop", "my lab"));
  ASSERT_DONE(browser.click("Stop desktop"));
  const std::string buttons_of_my_lab =
      "[...document.querySelectorAll('#desktops li')].filter((li) => li.innerText.includes('my lab'))"
      ".map((li) => li.querySelectorAll('button').length).join(',')";
  EXPECT_EQ(browser.eval(buttons_of_my_lab).value, R"("0")") << "an ending desktop offers nothing";
  ASSERT_DONE(browser.wait_for("my lab has stopped.", 30));
  EXPECT_EQ(browser.eval(buttons_of_my_lab).value, R"("")") << "and a stopped one is gone";

  // Logging out: the page says so, and the browser has forgotten the login.
  const std::string ask = "fetch('/dorlane', {method: 'POST', headers: {'Content-Type': 'application/json'}, "
                          "body: '{\"method\":\"desktops\"}'}).then((r) => r.status)";
  EXPECT_EQ(browser.eval(ask).value, "200");
  ASSERT_DONE(browser.click("Log out"));
  ASSERT_DONE(browser.wait_for("You have logged out of this page"));
  ASSERT_DONE(browser.wait_for("Only closing the browser ends your login for sure"));
  ASSERT_DONE(browser.screenshot(out_ + "/logged-out.png"));
  // Whoever uses the browser next does not know alice's password.
  ASSERT_DONE(browser.login("somebody", "wrong"));
  EXPECT_EQ(browser.eval(ask).value, "401");

  // bob's fresh page shows no progress bar either.
  PageBrowser bobs(out_);
  ASSERT_DONE(show_page(bobs, "bob"));
  EXPECT_EQ(bobs.eval("document.getElementById('progress').offsetParent === null").value, "true");
}

// Full screen, the keys a browser keeps for itself, and a phone's screen.
TEST_F(Page, FullScreenSpecialKeysAndSmallScreens) {
  start_stack();
  ASSERT_FALSE(HasFailure());
  PageBrowser browser(out_);
  ASSERT_DONE(show_page(browser, "alice"));
  ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
  ASSERT_DONE(browser.wait_for("Connected", 60));

  // An X client of the session's, under the pointer (twm gives it the
  // keyboard), sees Ctrl+Alt+Del sent from the page.
  const SpawnOptions as_alice{.env = {"DISPLAY=:1", "XAUTHORITY=/home/alice/.Xauthority", "PATH=/usr/bin:/bin"},
                              .uid = kAlice, .gid = kAlice};
  Child xev({"/usr/bin/xev", "-event", "keyboard", "-geometry", "2000x2000+0+0"}, as_alice);
  ASSERT_TRUE(wait_until([&] {
    return run({"/usr/bin/xwininfo", "-name", "Event Tester"}, as_alice).status == 0;
  }, 20s));
  ASSERT_DONE(browser.command(R"({"do":"point","x":400,"y":400,"click":true})"));
  ASSERT_DONE(browser.click("Keys"));
  ASSERT_DONE(browser.click("Ctrl+Alt+Del"));
  EXPECT_TRUE(wait_until([&] { return xev.out().find("keysym 0xffff, Delete") != std::string::npos; }, 20s))
      << xev.out();
  const size_t del = xev.out().find("keysym 0xffff, Delete");
  EXPECT_NE(xev.out().rfind("state 0xc,", del), std::string::npos) << "with Control and Alt held: " << xev.out();
  xev.signal(SIGTERM);
  ASSERT_DONE(browser.click("Keys"));

  // Full screen: the viewer takes it, and the desktop takes its size.
  ASSERT_DONE(browser.click("Full screen"));
  EXPECT_TRUE(wait_until([&] {
    return browser.eval("document.fullscreenElement ? document.fullscreenElement.id : ''").value == R"("viewer")";
  }, 10s));
  std::string area;
  EXPECT_TRUE(wait_until([&] {
    area = visible_area(browser);
    return screen_size(kDisplay, kAliceCookie) == area;
  }, 20s)) << "screen " << screen_size(kDisplay, kAliceCookie) << ", page " << area;
  ASSERT_DONE(browser.screenshot(out_ + "/fullscreen.png"));
  // Nothing of the page lies over the desktop's top edge: a click there
  // reaches the desktop, away from the one small handle in the corner.
  const std::string at_top = "document.elementFromPoint(innerWidth / 2, 5).tagName";
  EXPECT_EQ(browser.eval(at_top).value, R"("CANVAS")");
  EXPECT_EQ(browser.eval("document.elementFromPoint(40, 30).tagName").value, R"("CANVAS")");
  // The bar shows on purpose, and goes once it has been used.
  ASSERT_DONE(browser.click("Show the bar"));
  ASSERT_DONE(browser.wait_for("Leave full screen"));
  ASSERT_DONE(browser.screenshot(out_ + "/fullscreen-bar.png"));
  ASSERT_DONE(browser.click("Hide the bar"));
  EXPECT_EQ(browser.eval(at_top).value, R"("CANVAS")");
  ASSERT_DONE(browser.eval("document.exitFullscreen()"));

  // A phone's width: the desktop keeps a usable size and the page shows all
  // of it; "Actual size" shows it 1:1, to pan through.
  ASSERT_DONE(browser.resize(360, 720));
  std::this_thread::sleep_for(2s);
  const std::string kept = screen_size(kDisplay, kAliceCookie);
  EXPECT_GE(std::atoi(kept.c_str()), 700) << kept;
  const std::string fits = "(() => { const c = document.querySelector('#screen canvas'); "
                           "const r = c.getBoundingClientRect(); return r.width <= innerWidth && r.right <= innerWidth "
                           "&& r.width > 0; })()";
  EXPECT_TRUE(wait_until([&] { return browser.eval(fits).value == "true"; }, 10s));
  ASSERT_DONE(browser.screenshot(out_ + "/phone-fit.png"));
  ASSERT_DONE(browser.click("Actual size"));
  EXPECT_TRUE(wait_until([&] {
    return browser.eval("(() => { const c = document.querySelector('#screen canvas'); "
                        "return Math.round(c.getBoundingClientRect().width) === c.width; })()")
               .value == "true";
  }, 10s));
  EXPECT_TRUE(browser.eval("document.body.innerText.includes('Fit to window')").value == "true");
  EXPECT_EQ(screen_size(kDisplay, kAliceCookie), kept) << "the desktop's size stays";
  ASSERT_DONE(browser.click("Fit to window"));

  // The phone turned, several times and quickly: the desktop keeps its size
  // whatever the window does in between.
  for (int turn = 0; turn < 4; ++turn) {
    ASSERT_DONE(browser.resize(740, 360));
    std::this_thread::sleep_for(std::chrono::milliseconds(150 * turn));
    ASSERT_DONE(browser.resize(360, 740));
  }
  ASSERT_DONE(browser.resize(740, 360));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(screen_size(kDisplay, kAliceCookie), kept) << "turned sideways";
  ASSERT_DONE(browser.screenshot(out_ + "/phone-sideways.png"));
  ASSERT_DONE(browser.resize(360, 740));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(screen_size(kDisplay, kAliceCookie), kept) << "turned back";

  // A phone's keyboard comes with "Keyboard", and what is typed on it
  // reaches the desktop's terminal.
  ASSERT_DONE(browser.click("Keyboard"));
  EXPECT_EQ(browser.eval("document.activeElement.id").value, R"("typing")");
  ASSERT_DONE(browser.type("cd; touch typed-on-a-phone\n"));
  struct stat typed {};
  EXPECT_TRUE(wait_until([&] { return stat("/home/alice/typed-on-a-phone", &typed) == 0; }, 20s));
  EXPECT_EQ(typed.st_uid, static_cast<uid_t>(kAlice));
}

// Each desktop's picture in the list, read as its user; nobody else's; and
// the administrator's overview of every person's desktops.
TEST_F(Page, PicturesAndTheAdministratorsOverview) {
  write_web_logins({{"alice", "alice-secret"}, {"bob", "bob-secret"}, {"carol", "carol-secret"}});
  start_stack(R"(, "admins": ["carol"])");
  ASSERT_FALSE(HasFailure());
  const std::string start = R"({"method":"start","params":{"app":"xvnc-desktop","name":"desk"}})";
  ASSERT_EQ(service_->call_as("alice", start).json, R"({"result":{"number":1}})");
  ASSERT_EQ(service_->call_as("bob", start).json, R"({"result":{"number":2}})");
  // A colour on alice's root window, to find in her picture.
  const SpawnOptions as_alice{.env = {"DISPLAY=:1", "XAUTHORITY=/home/alice/.Xauthority", "PATH=/usr/bin:/bin"},
                              .uid = kAlice, .gid = kAlice};
  ASSERT_EQ(run({"/usr/bin/xsetroot", "-solid", "#ff8000"}, as_alice).status, 0);

  // The method: the person's own sessions only, scaled to the width asked.
  const std::string shot = service_->call_as("alice", R"({"method":"screenshot","params":{"name":"desk","width":200}})").json;
  EXPECT_EQ(shot.rfind(R"({"result":{"width":200,"height":125,"png":"iVBORw0KGgo)", 0), 0u) << shot.substr(0, 200);
  EXPECT_EQ(service_->call_as("bob", R"({"method":"screenshot","params":{"name":"alice/desk"}})").json,
            error_json(-5, "Session does not exists"));
  for (const char* width : {"63", "1921", "\"320\""}) {
    EXPECT_EQ(service_->call_as("alice", std::string(R"({"method":"screenshot","params":{"name":"desk","width":)") +
                                             width + "}}")
                  .json,
              error_json(-6, "Invalid parameter"))
        << width;
  }
  // dorlanectl writes it to a file.
  const std::string ctl = "/tmp/.sandbox/bin/dorlanectl";
  fs::copy_file(host_path(DORLANECTL_BINARY), ctl, fs::copy_options::overwrite_existing);
  const RunResult saved =
      run({ctl, "--socket", kSocketPath, "screenshot", "alice/desk", "-o", "/tmp/.sandbox/alice.png", "--width", "640"});
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(run({"/usr/bin/identify", "-format", "%wx%h", "/tmp/.sandbox/alice.png"}).out, "640x400");
  EXPECT_NE(service_->process().err().find("access: administrator (root) looks at person alice's session alice/desk"),
            std::string::npos);

  // alice's list shows her desktop's picture, with her root window's colour.
  const std::string corner = "(() => { const i = document.querySelector('#desktops .picture img'); "
                             "if (!i || i.hidden || !i.complete || i.naturalWidth === 0) return ''; "
                             "const c = document.createElement('canvas'); c.width = i.naturalWidth; "
                             "c.height = i.naturalHeight; const g = c.getContext('2d'); g.drawImage(i, 0, 0); "
                             "const p = g.getImageData(c.width - 2, c.height - 2, 1, 1).data; "
                             "return i.naturalWidth + ' ' + p[0] + ',' + p[1] + ',' + p[2]; })()";
  PageBrowser browser(out_);
  ASSERT_DONE(show_page(browser, "alice"));
  std::string seen;
  EXPECT_TRUE(wait_until([&] {
    seen = browser.eval(corner).value;
    return seen == R"("320 255,128,0")";
  }, 30s)) << seen;
  ASSERT_DONE(browser.screenshot(out_ + "/pictures.png"));
  EXPECT_EQ(browser.eval("document.body.innerText.includes('bob')").value, "false");

  // carol, an administrator, sees both persons' desktops, grouped, each
  // with its picture, and opens alice's (which the log says).
  PageBrowser admin(out_);
  ASSERT_DONE(admin.login("carol", "carol-secret"));
  ASSERT_DONE(admin.open(kPage));
  ASSERT_DONE(admin.wait_for("alice/desk"));
  ASSERT_DONE(admin.wait_for("bob/desk"));
  EXPECT_EQ(admin.eval("[...document.querySelectorAll('#desktops li.person h3')].map((h) => h.textContent).join(',')")
                .value,
            R"("alice,bob")");
  EXPECT_TRUE(wait_until([&] {
    return admin.eval("[...document.querySelectorAll('#desktops .picture img')].filter((i) => !i.hidden && "
                      "i.naturalWidth > 0).length")
               .value == "2";
  }, 30s));
  ASSERT_DONE(admin.screenshot(out_ + "/overview.png"));
  ASSERT_DONE(admin.click("Open", "alice/desk"));
  ASSERT_DONE(admin.wait_for("Connected", 60));
  EXPECT_NE(service_->process().err().find("access: administrator carol opens person alice's session alice/desk"),
            std::string::npos)
      << service_->process().err();
  ASSERT_DONE(admin.click("Back to the list"));
  ASSERT_DONE(admin.click("Stop", "bob/desk"));
  ASSERT_DONE(admin.wait_for("Stop bob/desk?"));
  ASSERT_DONE(admin.click("Stop desktop"));
  EXPECT_TRUE(wait_until([] { return processes_of_user(kBob).empty(); }, 30s));
}

// Where accounts are made on a first start, a new person is offered what
// they may start and starts it from the page; the account made has the
// site's login shell.
TEST_F(Page, ANewPersonStartsWhereAccountsAreMade) {
  write_web_logins({{"alice", "alice-secret"}, {"bob", "bob-secret"}, {"newbie", "newbie-secret"}});
  start_stack(R"(, "create_user": true, "user_shell": "/bin/bash")");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(getpwnam("newbie"), nullptr);
  PageBrowser browser(out_);
  ASSERT_DONE(show_page(browser, "newbie"));
  ASSERT_DONE(browser.wait_for("You have no desktops running."));
  ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
  ASSERT_DONE(browser.wait_for("Connected", 60));
  const passwd* made = getpwnam("newbie");
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->pw_shell, "/bin/bash");
  ASSERT_DONE(browser.screenshot(out_ + "/new-person.png"));
}

// Two viewers of one desktop at two sizes: the later takes the desktop's
// size, the earlier shows it scaled (not cropped) and says why.
TEST_F(Page, TwoViewersAtTwoSizes) {
  start_stack();
  ASSERT_FALSE(HasFailure());
  PageBrowser first(out_);
  ASSERT_DONE(show_page(first, "alice"));
  ASSERT_DONE(first.click("Start", "Desktop in the browser"));
  ASSERT_DONE(first.wait_for("Connected", 60));
  const std::string first_area = visible_area(first);
  EXPECT_TRUE(wait_until([&] { return screen_size(kDisplay, kAliceCookie) == first_area; }, 20s));

  PageBrowser second(out_);
  ASSERT_DONE(second.resize(900, 720));
  ASSERT_DONE(show_page(second, "alice"));
  ASSERT_DONE(second.click("Open", "desktop-1"));
  ASSERT_DONE(second.wait_for("Connected", 60));
  const std::string second_area = visible_area(second);
  EXPECT_TRUE(wait_until([&] { return screen_size(kDisplay, kAliceCookie) == second_area; }, 20s))
      << screen_size(kDisplay, kAliceCookie) << " against " << second_area;

  EXPECT_DONE(first.wait_for("Another viewer changed this desktop's size", 20));
  const std::string fits = "(() => { const c = document.querySelector('#screen canvas'); "
                           "const r = c.getBoundingClientRect(); const s = document.getElementById('screen'); "
                           "return r.width <= s.clientWidth + 1 && r.height <= s.clientHeight + 1; })()";
  EXPECT_EQ(first.eval(fits).value, "true") << "shown whole, scaled";
  ASSERT_DONE(first.screenshot(out_ + "/first-viewer.png"));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(screen_size(kDisplay, kAliceCookie), second_area) << "no fight over the size";
}

// A start the host refuses as a login is said in words the person can act
// on: no home directory here, or the host's account rules say no.
TEST_F(Page, ALoginTheHostRefusesIsSaidInWords) {
  fs::remove_all("/home/bob");
  start_stack();
  ASSERT_FALSE(HasFailure());
  {
    PageBrowser browser(out_);
    ASSERT_DONE(show_page(browser, "bob"));
    ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
    EXPECT_DONE(browser.wait_for("Your account has no home directory on this host", 30));
    ASSERT_DONE(browser.screenshot(out_ + "/no-home.png"));
  }
  write_file("/etc/pam.d/dorlane", "account required pam_deny.so\n@include common-session\n");
  PageBrowser browser(out_);
  ASSERT_DONE(show_page(browser, "alice"));
  ASSERT_DONE(browser.click("Start", "Desktop in the browser"));
  EXPECT_DONE(browser.wait_for("This host does not let your account log in right now.", 30));
  EXPECT_EQ(browser.eval("document.body.innerText.includes('-16')").value, "false");
  EXPECT_TRUE(processes_of_user(kAlice).empty() && processes_of_user(kBob).empty());
}

// The desktop environment people expect: the Xfce example opened from the
// page comes up usable, its panel (the menu) at the top and its dock (file
// manager, terminal) at the bottom, on a bus of its own, with no screen locker and no compositor.
TEST_F(Page, TheXfceDesktopComesUpWithItsPanel) {
  start_stack();
  ASSERT_FALSE(HasFailure());
  PageBrowser browser(out_);
  ASSERT_DONE(show_page(browser, "alice"));
  ASSERT_DONE(browser.wait_for("Xfce desktop"));
  ASSERT_DONE(browser.wait_for("the applications menu at the top, a file manager and a terminal"));
  ASSERT_DONE(browser.click("Start", "Xfce desktop"));
  ASSERT_DONE(browser.wait_for("Connected", 60));
  const SpawnOptions as_alice{.env = {"DISPLAY=:1", "XAUTHORITY=" + kAliceCookie, "PATH=/usr/bin:/bin"}};
  const auto windows = [&] { return run({"/usr/bin/xwininfo", "-root", "-tree"}, as_alice).out; };
  EXPECT_TRUE(wait_until([&] {
    const std::string tree = windows();
    return tree.find("\"xfce4-panel\"") != std::string::npos && tree.find("\"Desktop\"") != std::string::npos;
  }, 60s)) << windows();
  for (const char* program : {"xfce4-session", "xfwm4", "xfce4-panel", "xfdesktop", "dbus-daemon"}) {
    EXPECT_TRUE(wait_until([&] {
      for (const pid_t pid : processes_of_user(kAlice)) {
        if (read_file("/proc/" + std::to_string(pid) + "/comm") == std::string(program) + "\n") return true;
      }
      return false;
    }, 30s)) << program;
  }
  for (const pid_t pid : processes_of_user(kAlice)) {
    const std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    EXPECT_EQ(comm.find("locker"), std::string::npos) << comm;
    EXPECT_EQ(comm.find("screensaver"), std::string::npos) << comm;
  }
  // No question waits on the screen: the panel asks none on its first start.
  EXPECT_EQ(windows().find("Panel\""), std::string::npos) << windows();
  // The window manager draws without a compositor, as the example says.
  std::string bus;
  for (const pid_t pid : processes_of_user(kAlice)) {
    if (read_file("/proc/" + std::to_string(pid) + "/comm") != "xfwm4\n") continue;
    for (const std::string& entry : proc_strings(pid, "environ")) {
      if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) bus = entry;
    }
  }
  ASSERT_FALSE(bus.empty());
  EXPECT_EQ(run({"/usr/bin/xfconf-query", "-c", "xfwm4", "-p", "/general/use_compositing"},
                SpawnOptions{.env = {bus, "PATH=/usr/bin:/bin"}, .uid = kAlice, .gid = kAlice})
                .out,
            "false\n");
  EXPECT_TRUE(canvas_shows_the_screen(browser, "alice", 1, out_));
  ASSERT_DONE(browser.screenshot(out_ + "/xfce.png"));

  // Stopped, it ends with every program of it: the page says so.
  EXPECT_EQ(service_->call(R"({"method":"stop","params":{"name":"alice/desktop-1"}})").json, R"({"result":0})");
  EXPECT_DONE(browser.wait_for("desktop-1 has ended.", 30));
  EXPECT_TRUE(wait_until([] { return processes_of_user(kAlice).empty(); }, 30s));
}

}  // namespace
}  // namespace dorlane::testing
