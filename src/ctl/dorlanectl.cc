// dorlanectl: the administrator's command line. Speaks FastCGI straight to
// the service's socket, so it works on the host without the web server and
// only for those who may open that socket (root and the socket's group).
//
// Exit status: 0 success; 1 the service refused the call (its code and
// message on standard error) or answered an HTTP error; 2 a usage error;
// 3 the service cannot be reached.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "fcgi_client/fcgi_client.h"
#include "json/json.h"

namespace dorlane {
namespace {

constexpr const char* kDefaultSocket = "/run/dorlane/dorlane.sock";
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;

// Holds a bare "N%", so it must be printed as an argument of "%s" or with fputs, never as a format
// string itself.
constexpr const char* kUsage =
    "usage: dorlanectl [--socket PATH] [--json] COMMAND [ARGUMENTS]\n"
    "commands:\n"
    "  list                                   the sessions, in name order\n"
    "  status NAME                            one session\n"
    "  start NAME --app APP --user USER [--uid N] [--gid N] [--number N] [--desktop TEXT]\n"
    "  stop NAME [--kill]                     SIGTERM (SIGKILL with --kill) to the session\n"
    "  setsize NAME WIDTHxHEIGHT              resize the session's screen\n"
    "  view NAME                              a new ticket and the page that open its desktop in a browser once\n"
    "  screenshot NAME [-o FILE.png] [--width W]  a picture of the session's screen (W from 64 to 1920, 320)\n"
    "  stats [--prometheus]                   what the service has done since it began\n"
    "  drain on|off                           take no new sessions (running ones untouched), or take them again\n"
    "  agent                                  one line for HAProxy's agent-check: ready up N% (free places), drain, down\n"
    "options:\n"
    "  --socket PATH   the service's socket (default /run/dorlane/dorlane.sock)\n"
    "  --json          print the service's reply as it is\n"
    "  --prometheus    stats in Prometheus' text format, for node-exporter's textfile collector\n";

// The optional members keep "not given" apart from a given zero or empty text: run leaves an
// absent --uid out of the request altogether, while --uid 0 is sent as 0. The options are parsed
// without regard to the command, so one that a command does not read has no effect on it.
struct Options {
  std::string socket = kDefaultSocket;
  bool json = false;
  std::optional<std::string> app, user, desktop;
  std::optional<int32_t> uid, gid, number;
  bool kill = false;
  bool prometheus = false;
  std::optional<int32_t> width;
  std::string output;  // screenshot: the file; "" for screenshot-NAME.png
  std::vector<std::string> words;  // the command and its operands
};

// Ends the process with status 2, so callers need no return after it. That is what lets parse_int
// and expect_operands treat their checks as settled once they pass.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "dorlanectl: %s\n%s", message.c_str(), kUsage);
  std::exit(kExitUsage);
}

// Accepts the text only when strtol consumed all of it: "12x" stops at the x and "" converts
// nothing, and both end in usage_error. `what` names the option in that message.
int32_t parse_int(const char* text, const char* what) {
  char* end = nullptr;
  // strtol leaves errno alone when it succeeds, so an old value would look like a range error
  // unless it is cleared first.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // errno catches what does not fit a long. Where long has 64 bits, 3000000000 passes that test
  // and is stopped by the INT32_MAX comparison instead, before the cast could change its value.
  if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
    usage_error(std::string(what) + " must be a whole number, not \"" + text + "\"");
  }
  return static_cast<int32_t>(value);
}

Options parse_options(int argc, char** argv) {
  // getopt_long returns these numbers for the long options. They run from 1 to 12, clear of the
  // characters 'h', 'o' and '?' and of the -1 that ends the loop; a new one must stay clear of
  // them too.
  enum { kSocket = 1, kJson, kApp, kUser, kUid, kGid, kNumber, kDesktop, kKill, kPrometheus, kHelp, kWidth };
  // The row of nulls at the end is how getopt_long finds the end of the table, so new options go
  // above it.
  static const option long_options[] = {
      {"socket", required_argument, nullptr, kSocket}, {"json", no_argument, nullptr, kJson},
      {"app", required_argument, nullptr, kApp},       {"user", required_argument, nullptr, kUser},
      {"uid", required_argument, nullptr, kUid},       {"gid", required_argument, nullptr, kGid},
      {"number", required_argument, nullptr, kNumber}, {"desktop", required_argument, nullptr, kDesktop},
      {"kill", no_argument, nullptr, kKill},           {"help", no_argument, nullptr, kHelp},
      {"prometheus", no_argument, nullptr, kPrometheus},
      {"width", required_argument, nullptr, kWidth},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  // Silences getopt's own message, so that the one from the default case below is the only one
  // printed.
  opterr = 0;
  // GNU getopt moves the operands behind the options, so options may come
  // before or after the command.
  for (int choice; (choice = getopt_long(argc, argv, "ho:", long_options, nullptr)) != -1;) {
    // optarg points into argv and is copied into the options. An option given twice keeps its last
    // value, as each case simply assigns.
    switch (choice) {
      case kSocket: options.socket = optarg; break;
      case kJson: options.json = true; break;
      case kApp: options.app = optarg; break;
      case kUser: options.user = optarg; break;
      case kUid: options.uid = parse_int(optarg, "--uid"); break;
      case kGid: options.gid = parse_int(optarg, "--gid"); break;
      case kNumber: options.number = parse_int(optarg, "--number"); break;
      case kDesktop: options.desktop = optarg; break;
      case kKill: options.kill = true; break;
      case kPrometheus: options.prometheus = true; break;
      case kWidth: options.width = parse_int(optarg, "--width"); break;
      case 'o': options.output = optarg; break;
      case 'h':
      // Help was asked for, so it goes to standard output with status 0, and at once: arguments
      // after it are not looked at.
      case kHelp: std::fputs(kUsage, stdout); std::exit(0);
      // getopt has already stepped past the argument it could not use, so the offending one is at
      // optind - 1. With "--app" as the last word, optind equals argc and argv[optind - 1] is
      // "--app".
      default: usage_error(std::string("unknown option or missing argument: ") + argv[optind - 1]);
    }
  }
  while (optind < argc) options.words.push_back(argv[optind++]);
  return options;
}

// The request body: {"method":M,"params":{...}} with every text escaped.
class Call {
 public:
  // Leaves both the outer object and "params" open, so that whatever text, number and flag_value
  // add next lands inside "params". A call without parameters still carries an empty "params"
  // object.
  explicit Call(const char* method) : writer_(buffer_) {
    writer_.StartObject();
    writer_.Key("method");
    writer_.String(method);
    writer_.Key("params");
    writer_.StartObject();
  }
  void text(const char* key, const std::string& value) {
    writer_.Key(key);
    write_string(writer_, value);
  }
  void number(const char* key, int32_t value) {
    writer_.Key(key);
    writer_.Int(value);
  }
  void flag(const char* key) { flag_value(key, true); }
  void flag_value(const char* key, bool value) {
    writer_.Key(key);
    writer_.Bool(value);
  }
  // Closes "params" and then the outer object, so it comes last and only once per Call: nothing
  // can be added afterwards. The size is passed along, so the copy does not depend on a
  // terminating zero.
  std::string body() {
    writer_.EndObject();
    writer_.EndObject();
    return std::string(buffer_.GetString(), buffer_.GetSize());
  }

 private:
  // Must stay declared before writer_: members are constructed in this order, and writer_ is built
  // over this buffer.
  JsonBuffer buffer_;
  JsonWriter writer_;
};

// Takes the negative errno value that fcgi_exchange returned, which is why the cases are negated.
// The three usual causes get a message that says where to look.
[[noreturn]] void unreachable(const std::string& socket, int error) {
  switch (error) {
    case -ENOENT:
      std::fprintf(stderr, "dorlanectl: no service socket at %s (is dorlane running?)\n", socket.c_str());
      break;
    case -ECONNREFUSED:
      std::fprintf(stderr, "dorlanectl: nothing accepts on %s (is dorlane running?)\n", socket.c_str());
      break;
    case -EACCES:
    case -EPERM:
      std::fprintf(stderr, "dorlanectl: no permission to open %s (root and the socket's group only)\n",
                   socket.c_str());
      break;
    default:
      // strerror wants the positive number back.
      std::fprintf(stderr, "dorlanectl: the exchange with the service at %s failed: %s\n", socket.c_str(),
                   std::strerror(-error));
  }
  std::exit(kExitUnreachable);
}

// The FastCGI parameters of a call with `body`: a JSON POST.
FcgiParams call_params(const std::string& body) {
  // The length counts the bytes of the body: {"method":"stats"} gives 18. The content type matters
  // as well, since with the identity mode on the service refuses calls that are not
  // application/json.
  return {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", std::to_string(body.size())},
          {"CONTENT_TYPE", "application/json"}};
}

// Sends the call; the reply's HTTP status with its body in `json`, or 0
// when the service could not be reached.
int request(const Options& options, const std::string& body, std::string& json) {
  std::string output;
  // 0 is no HTTP status, so a caller that tests for 200 covers an unreachable service with the
  // same comparison. Unlike exchange, this function neither prints nor exits, and `json` is left
  // as it was on this path.
  if (fcgi_exchange(options.socket, call_params(body), body, output) != 0) return 0;
  const HttpResponse response = parse_http_response(output);
  json = response.body;
  return response.status;
}

// Sends the call and parses the reply into `reply`, in place in `json`
// (which must outlive it); ends the process with the right status and
// message when the call failed in any way.
void exchange(const Options& options, const std::string& body, std::string& json, JsonDocument& reply) {
  std::string output;
  // Transport failures end with status 3, apart from the refusals below, which end with 1, so a
  // script can tell a stopped service from a refused call.
  if (const int result = fcgi_exchange(options.socket, call_params(body), body, output); result != 0) {
    unreachable(options.socket, result);
  }
  const HttpResponse response = parse_http_response(output);
  if (response.status != 200) {
    std::fprintf(stderr, "dorlanectl: the service answered HTTP %d %s\n", response.status, response.reason.c_str());
    std::exit(kExitRefused);
  }
  // Printed before the reply is parsed, so with --json the caller sees the body even when it turns
  // out not to be JSON.
  if (options.json) std::printf("%s\n", response.body.c_str());
  // Parsing in place overwrites its buffer, so it works on this copy; response.body stays intact
  // for the error message below.
  json = response.body;
  if (parse_request_body(json.data(), reply) != JsonReadResult::Ok || !reply.IsObject()) {
    std::fprintf(stderr, "dorlanectl: the service's reply is not a JSON object: %s\n", response.body.c_str());
    std::exit(kExitRefused);
  }
  const JsonValue& error = find_member(reply, "error");
  if (options.json) {
    // With --json the process ends here, on success too, so what run prints after exchange is seen
    // only without it. The status still tells whether the reply held an error, and std::exit
    // flushes the text printed above.
    std::exit(error.IsNull() ? 0 : kExitRefused);
  }
  if (!error.IsNull()) {
    const JsonValue& code = find_member(error, "code");
    const JsonValue& message = find_member(error, "message");
    // A refused call for an unknown session reads "Session does not exists (code -5)". A reply
    // whose error lacks these members still gives a line, with "error" and 0 in their place.
    std::fprintf(stderr, "dorlanectl: %s (code %d)\n", message.IsString() ? message.GetString() : "error",
                 code.IsNumber() ? read_int32(code) : 0);
    std::exit(kExitRefused);
  }
}

// Gives a member as printable text: strings as they are, numbers as 32-bit whole numbers. A
// missing member, null or another type becomes "-", so a table row keeps its columns and callers
// need no check of their own.
std::string member_text(const JsonValue& object, const char* key) {
  const JsonValue& value = find_member(object, key);
  if (value.IsString()) return std::string(value.GetString(), value.GetStringLength());
  if (value.IsNumber()) return std::to_string(read_int32(value));
  return "-";
}

// Where a session runs: "here", or a cluster session's node, job and
// state ("node1 job 42 running", "- job 43 queued").
std::string where(const JsonValue& session) {
  // Having a "state" is what marks a cluster session; without one the session runs on this host
  // and has no job to show. A job that has no host yet gets its "-" from member_text.
  if (find_member(session, "state").IsNull()) return "here";
  std::string text = member_text(session, "host");
  text.append(" job ");
  text.append(member_text(session, "job"));
  text.append(" ");
  text.append(member_text(session, "state"));
  return text;
}

// Works in two passes, because a column's width is known only after all rows have been collected.
// The header is simply the first row, so it is measured and padded like the others.
void print_list(const JsonValue& sessions) {
  if (!sessions.IsArray() || sessions.Empty()) {
    std::puts("No sessions.");
    return;
  }
  const char* headers[] = {"NAME", "USER", "DISPLAY", "PORT", "PID", "WHERE"};
  std::vector<std::vector<std::string>> rows;
  rows.push_back({headers[0], headers[1], headers[2], headers[3], headers[4], headers[5]});
  for (const JsonValue& session : sessions.GetArray()) {
    // Appended, not ":" + text: g++ 12 at -O3 warns wrongly about the
    // operator+ of a literal and a temporary string (-Wrestrict).
    std::string display(1, ':');
    display.append(member_text(session, "number"));
    rows.push_back({member_text(session, "name"), member_text(session, "user"), display,
                    member_text(session, "port"), member_text(session, "pid"), where(session)});
  }
  // One width per column: the 6 must match the number of headers and of cells pushed for a
  // session, since the loop below indexes this vector by cell.
  std::vector<size_t> widths(6, 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the widest cell plus two spaces. If the longest name is "desk1", the column is 5
      // wide and the header "NAME" gets 5 - 4 + 2 = 3 spaces. The last column gets none, so lines
      // do not end in blanks.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    std::puts(line.c_str());
  }
}

// A number of the stats as text: integers as they are, others with the
// digits a double needs.
std::string number_text(const JsonValue& value) {
  // Long enough for both formats: a 64-bit integer needs at most 20 characters and "%.17g" at most
  // 24, plus the terminating zero.
  char text[32];
  // Integers are tried first so that large counts keep all their digits and never turn into
  // exponent form.
  if (value.IsInt64()) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value.GetInt64()));
  } else if (value.IsNumber()) {
    // 17 significant digits are enough to read the same double back. The price is a longer text
    // for some values: 0.5 stays "0.5", but 0.1 prints as 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value.GetDouble());
  } else {
    // A missing or non-numeric member counts as 0, so the table and the Prometheus text keep the
    // line instead of printing an empty value.
    return "0";
  }
  return text;
}

// Walks down nested objects one key at a time: with {"starts":{"ok":3}}, the keys "starts" and
// "ok" lead to 3. A pointer does the walking because a reference cannot be made to refer to
// something else. Nothing is copied, so the result must not be used after the document is gone.
const JsonValue& path(const JsonValue& object, std::initializer_list<const char*> keys) {
  const JsonValue* at = &object;
  for (const char* key : keys) at = &find_member(*at, key);
  return *at;
}

// Prints the stats for a person to read, in a fixed order. The scalar lines always appear, with 0
// for what the reply lacks, while the failure, bucket and engine rows appear only when the reply
// has them.
void print_stats_table(const JsonValue& stats) {
  const JsonValue& buckets = path(stats, {"start_seconds", "buckets"});
  std::printf("sessions running    %s\nsessions starting   %s\nsessions ending     %s\n",
              number_text(path(stats, {"sessions", "running"})).c_str(),
              number_text(path(stats, {"sessions", "starting"})).c_str(),
              number_text(path(stats, {"sessions", "ending"})).c_str());
  std::printf("starts ok           %s\nstarts failed       %s\n", number_text(path(stats, {"starts", "ok"})).c_str(),
              number_text(path(stats, {"starts", "failed"})).c_str());
  const JsonValue& failures = path(stats, {"starts", "failures"});
  if (failures.IsArray()) {
    for (const JsonValue& failure : failures.GetArray()) {
      std::printf("  %4s %-28s %s\n", number_text(find_member(failure, "code")).c_str(),
                  member_text(failure, "message").c_str(), number_text(find_member(failure, "count")).c_str());
    }
  }
  std::printf("start to ready      %s starts, %s s in all\n", number_text(path(stats, {"start_seconds", "count"})).c_str(),
              number_text(path(stats, {"start_seconds", "sum"})).c_str());
  if (buckets.IsArray()) {
    for (const JsonValue& bucket : buckets.GetArray()) {
      std::printf("  <= %-5s s         %s\n", number_text(find_member(bucket, "le")).c_str(),
                  number_text(find_member(bucket, "count")).c_str());
    }
  }
  std::printf("setsize timeouts    %s\nadopted sessions    %s\n", number_text(find_member(stats, "setsize_timeouts")).c_str(),
              number_text(find_member(stats, "adopted")).c_str());
  const JsonValue& engines = find_member(stats, "engines");
  if (engines.IsObject()) {
    for (const auto& engine : engines.GetObject()) {
      // An engine's value must be an object of state counts; one of another type is passed over,
      // because GetObject may only be called on an object.
      if (!engine.value.IsObject()) continue;
      for (const auto& state : engine.value.GetObject()) {
        std::printf("%-8s %-10s %s\n", engine.name.GetString(), state.name.GetString(),
                    number_text(state.value).c_str());
      }
    }
  }
  std::printf("cluster submit to up %s desktops, %s s in all\n",
              number_text(path(stats, {"cluster_ready_seconds", "count"})).c_str(),
              number_text(path(stats, {"cluster_ready_seconds", "sum"})).c_str());
  const JsonValue& started = find_member(stats, "started_at");
  // Without a usable "started_at" this is 0, and the last line then shows 1970-01-01 00:00:00 UTC.
  const time_t when = started.IsInt64() ? static_cast<time_t>(started.GetInt64()) : 0;
  char date[64];
  tm parts{};
  // gmtime_r converts without the host's time zone, which is what makes the literal "UTC" in the
  // format true.
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&when, &parts));
  std::printf("running since       %s\n", date);
}

// Prints the same reply as print_stats_table in Prometheus' text format. That format wants the
// samples of one family together, so the lines belonging to a name must stay between its family()
// call and the next one.
void print_stats_prometheus(const JsonValue& stats) {
  // Writes the HELP and TYPE lines, which have to come before the first sample of the name they
  // describe.
  const auto family = [](const char* name, const char* type, const char* help) {
    std::printf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  };
  family("dorlane_sessions", "gauge", "Sessions the service holds, by state.");
  // The states are listed here rather than taken from the reply, so all three series exist from
  // the first scrape on, with 0 when there is nothing to count.
  for (const char* state : {"running", "starting", "ending"}) {
    std::printf("dorlane_sessions{state=\"%s\"} %s\n", state, number_text(path(stats, {"sessions", state})).c_str());
  }
  family("dorlane_starts_total", "counter", "Starts since the service began, by result.");
  std::printf("dorlane_starts_total{result=\"ok\"} %s\n", number_text(path(stats, {"starts", "ok"})).c_str());
  std::printf("dorlane_starts_total{result=\"failed\"} %s\n", number_text(path(stats, {"starts", "failed"})).c_str());
  family("dorlane_start_duration_seconds", "histogram", "Time from a start call to its session's readiness.");
  const JsonValue& buckets = path(stats, {"start_seconds", "buckets"});
  if (buckets.IsArray()) {
    for (const JsonValue& bucket : buckets.GetArray()) {
      // The counts are passed on without adding them up. Buckets of a Prometheus histogram are
      // cumulative, so the reply's counts must already include those of the smaller bounds.
      std::printf("dorlane_start_duration_seconds_bucket{le=\"%s\"} %s\n", number_text(find_member(bucket, "le")).c_str(),
                  number_text(find_member(bucket, "count")).c_str());
    }
  }
  // Used twice below: the format requires the "+Inf" bucket to equal the histogram's _count, and
  // one text for both keeps them equal.
  const std::string count = number_text(path(stats, {"start_seconds", "count"}));
  std::printf("dorlane_start_duration_seconds_bucket{le=\"+Inf\"} %s\n", count.c_str());
  std::printf("dorlane_start_duration_seconds_sum %s\n", number_text(path(stats, {"start_seconds", "sum"})).c_str());
  std::printf("dorlane_start_duration_seconds_count %s\n", count.c_str());
  family("dorlane_setsize_timeouts_total", "counter", "setsize calls whose xrandr was killed at its deadline.");
  std::printf("dorlane_setsize_timeouts_total %s\n", number_text(find_member(stats, "setsize_timeouts")).c_str());
  family("dorlane_adopted_sessions_total", "counter", "Sessions of an earlier run adopted when the service began.");
  std::printf("dorlane_adopted_sessions_total %s\n", number_text(find_member(stats, "adopted")).c_str());
  family("dorlane_engine_sessions", "gauge", "Sessions the service holds, by where they run and their state.");
  const JsonValue& engines = find_member(stats, "engines");
  // Without engines the family keeps its HELP and TYPE lines but has no samples, which the format
  // allows.
  if (engines.IsObject()) {
    for (const auto& engine : engines.GetObject()) {
      if (!engine.value.IsObject()) continue;
      for (const auto& state : engine.value.GetObject()) {
        std::printf("dorlane_engine_sessions{engine=\"%s\",state=\"%s\"} %s\n", engine.name.GetString(),
                    state.name.GetString(), number_text(state.value).c_str());
      }
    }
  }
  family("dorlane_cluster_ready_seconds", "summary", "Time from a cluster desktop's submission to its being up.");
  std::printf("dorlane_cluster_ready_seconds_sum %s\n",
              number_text(path(stats, {"cluster_ready_seconds", "sum"})).c_str());
  std::printf("dorlane_cluster_ready_seconds_count %s\n",
              number_text(path(stats, {"cluster_ready_seconds", "count"})).c_str());
  family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  // The counters above begin again when the service does, and this start time lets a reader of the
  // metrics recognise such a restart.
  std::printf("process_start_time_seconds %s\n", number_text(find_member(stats, "started_at")).c_str());
}

// Base64 text into bytes; false for anything else.
bool decode_base64(const std::string& text, std::string& bytes) {
  // The padded form is required, so the length must be a multiple of 4. Empty text passes and
  // yields no bytes.
  if (text.size() % 4 != 0) return false;
  bytes.clear();
  uint32_t group = 0;
  int filled = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Stays -1 for a character outside the alphabet, line breaks and spaces included, and the
    // check below then gives up. `bytes` may hold the groups decoded so far when that happens, so
    // it is of use only after true.
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else if (c == '=' && i + 2 >= text.size()) value = 0;
    if (value < 0) return false;
    // Four characters of 6 bits make 24 bits, or three bytes. For "TWE=" the values 19, 22, 4 and
    // 0 add up to 0x4d6100.
    group = group << 6 | static_cast<uint32_t>(value);
    if (++filled == 4) {
      // Each '=' at the end stands for one byte that is not there. "TWE=" has one, so 0x4d and
      // 0x61 are written, "Ma", and the last byte is left out.
      const size_t padding = c == '=' ? (text[i - 1] == '=' ? 2 : 1) : 0;
      // Needs no mask: the group starts from 0 for every four characters, so it never holds more
      // than 24 bits.
      bytes += static_cast<char>(group >> 16);
      if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xff);
      if (padding < 1) bytes += static_cast<char>(group & 0xff);
      group = 0;
      filled = 0;
    }
  }
  return true;
}

// HAProxy's agent-check reads one line: the share of free places as the
// server's weight ("ready up 75%": a full host gets 0% and no new persons;
// "ready" ends a drain this agent reported before, which "up" alone
// leaves), "drain" while the host is draining, "down" when the service does
// not answer. Always exits 0: the line is the answer.
int print_agent_line(const Options& options) {
  std::string json;
  // Goes through request rather than exchange, which would end the process with a message where
  // HAProxy expects a line.
  const int status = request(options, R"({"method":"stats"})", json);
  JsonDocument reply;
  // The status is tested first, so an unreachable service or an HTTP error is settled without
  // parsing anything.
  if (status != 200 || parse_request_body(json.data(), reply) != JsonReadResult::Ok) {
    std::puts("down");
    return 0;
  }
  const JsonValue& stats = find_member(reply, "result");
  // Comes before the capacity check, so a draining host says "drain" however many places it has
  // left.
  if (find_member(stats, "draining").IsTrue()) {
    std::puts("drain");
    return 0;
  }
  const JsonValue& capacity = find_member(stats, "capacity");
  const JsonValue& used = find_member(stats, "used");
  // A reply that holds an error instead of a result ends up here as well, since it has neither
  // number. A capacity of 0 has to be caught before the division below.
  if (!capacity.IsUint64() || !used.IsUint64() || capacity.GetUint64() == 0) {
    std::puts("down");
    return 0;
  }
  const uint64_t total = capacity.GetUint64();
  // Limits the used places to the total; the subtraction below is unsigned and would wrap to a
  // huge number if more were used than the capacity.
  const uint64_t taken = std::min(used.GetUint64(), total);
  // Multiplies before dividing, or the share would be cut to 0 for any host not entirely free. The
  // result is rounded down: with a capacity of 3 and 2 used, 1 * 100 / 3 gives 33%.
  std::printf("ready up %llu%%\n", static_cast<unsigned long long>((total - taken) * 100 / total));
  return 0;
}

// The command itself is words[0], hence the 1 added to the count. Each branch of run calls this
// before it reads words[1] or words[2] and before anything is sent, so a wrong number of operands
// never reaches the service.
void expect_operands(const Options& options, size_t count, const char* synopsis) {
  if (options.words.size() != count + 1) usage_error(std::string("usage: dorlanectl ") + synopsis);
}

// Picks the branch for the command; apart from "agent", each checks its operands, builds a Call,
// hands it to exchange and prints from the reply. exchange returns only when the call succeeded
// and --json was not given, so the branches print without testing for errors.
int run(const Options& options) {
  if (options.words.empty()) usage_error("no command given");
  const std::string& command = options.words[0];
  // Declared before `reply` so that it is destroyed after it: the parsed document may point into
  // this text.
  std::string json;
  JsonDocument reply;
  if (command == "list") {
    expect_operands(options, 0, "list");
    Call call("list");
    exchange(options, call.body(), json, reply);
    print_list(find_member(reply, "result"));
  } else if (command == "status") {
    expect_operands(options, 1, "status NAME");
    Call call("status");
    call.text("name", options.words[1]);
    exchange(options, call.body(), json, reply);
    const JsonValue& result = find_member(reply, "result");
    std::printf("name: %s\nuser: %s\ndisplay: :%s\nport: %s\nrunner pid: %s\n", options.words[1].c_str(),
                member_text(result, "user").c_str(), member_text(result, "number").c_str(),
                member_text(result, "port").c_str(), member_text(result, "pid").c_str());
    // Only a cluster session carries a "state", so a local one ends with the runner pid line.
    if (!find_member(result, "state").IsNull()) {
      std::printf("engine: slurm\nstate: %s\nhost: %s\njob: %s\n", member_text(result, "state").c_str(),
                  member_text(result, "host").c_str(), member_text(result, "job").c_str());
    }
  } else if (command == "start") {
    expect_operands(options, 1, "start NAME --app APP --user USER [--uid N] [--gid N] [--number N] [--desktop TEXT]");
    // Checked here because the option parser cannot know which command needs which option.
    if (!options.app || !options.user) usage_error("start needs --app and --user");
    Call call("start");
    call.text("app", *options.app);
    call.text("name", options.words[1]);
    call.text("user", *options.user);
    // Tests whether the option was given, not its value, so 0 is sent like any other number.
    if (options.uid) call.number("uid", *options.uid);
    if (options.gid) call.number("gid", *options.gid);
    if (options.number) call.number("number", *options.number);
    if (options.desktop) call.text("desktop", *options.desktop);
    exchange(options, call.body(), json, reply);
    // The number comes from the reply, not from --number, so it is also right when the display was
    // left to the service.
    std::printf("Session %s started on display :%s\n", options.words[1].c_str(),
                member_text(find_member(reply, "result"), "number").c_str());
  } else if (command == "stop") {
    expect_operands(options, 1, "stop NAME [--kill]");
    Call call("stop");
    call.text("name", options.words[1]);
    if (options.kill) call.flag("kill");
    exchange(options, call.body(), json, reply);
    std::printf("Sent %s to session %s\n", options.kill ? "SIGKILL" : "SIGTERM", options.words[1].c_str());
  } else if (command == "setsize") {
    expect_operands(options, 2, "setsize NAME WIDTHxHEIGHT");
    int width = 0, height = 0, consumed = 0;
    const std::string& size = options.words[2];
    // "%n" stores how many characters were read and is not counted in the result, hence 2.
    // "1280x800" reads 8 of 8 characters; "1280x800px" also reads 8, but of 10, and is refused.
    if (std::sscanf(size.c_str(), "%dx%d%n", &width, &height, &consumed) != 2 ||
        static_cast<size_t>(consumed) != size.size()) {
      usage_error("the size must be WIDTHxHEIGHT, such as 1280x800, not \"" + size + "\"");
    }
    Call call("setsize");
    call.text("name", options.words[1]);
    call.number("width", width);
    call.number("height", height);
    exchange(options, call.body(), json, reply);
    std::printf("Asked session %s's screen for %dx%d\n", options.words[1].c_str(), width, height);
  } else if (command == "view") {
    expect_operands(options, 1, "view NAME");
    Call call("view");
    call.text("name", options.words[1]);
    exchange(options, call.body(), json, reply);
    // The ticket is a key to the desktop, for one connection within a
    // minute: printed for the one who asked, and for nobody else (no log).
    const std::string ticket = member_text(find_member(reply, "result"), "ticket");
    // The "%%3F" and "%%3D" print as %3F and %3D, the encoded "?" and "=", so the page takes
    // "view/websockify?token=..." as the single value of "path". Everything after "#" stays in the
    // browser and is not part of the request for the page.
    std::printf("ticket: %s\nviewer: /view/vnc.html#autoconnect=1&resize=scale&path=view/websockify%%3Ftoken%%3D%s\n",
                ticket.c_str(), ticket.c_str());
  } else if (command == "screenshot") {
    expect_operands(options, 1, "screenshot NAME [-o FILE.png] [--width W]");
    Call call("screenshot");
    call.text("name", options.words[1]);
    if (options.width) call.number("width", *options.width);
    exchange(options, call.body(), json, reply);
    if (options.json) return 0;
    const JsonValue& result = find_member(reply, "result");
    std::string png;
    // A reply without a picture fails here too: member_text turns the missing member into "-",
    // whose length is not a multiple of 4.
    if (!decode_base64(member_text(result, "png"), png)) {
      std::fputs("dorlanectl: the service's picture is not base64\n", stderr);
      return kExitRefused;
    }
    std::string file = options.output;
    if (file.empty()) {
      file = options.words[1];
      // A name such as "alice/desk" would otherwise point into a directory; it becomes
      // screenshot-alice-desk.png in the current one. A file given with -o is used as it stands.
      std::replace(file.begin(), file.end(), '/', '-');
      file = "screenshot-" + file + ".png";
    }
    // The "x" makes fopen fail when the file already exists, so an earlier picture is not
    // overwritten.
    FILE* out = std::fopen(file.c_str(), "wbx");
    if (out == nullptr) {
      std::fprintf(stderr, "dorlanectl: %s: %s\n", file.c_str(), std::strerror(errno));
      return kExitRefused;
    }
    const bool written = std::fwrite(png.data(), 1, png.size(), out) == png.size();
    // fclose writes out what is still buffered, so a full disk may show only here. It is tested
    // first so that the file is closed even when fwrite already fell short.
    if (std::fclose(out) != 0 || !written) {
      std::fprintf(stderr, "dorlanectl: %s not written\n", file.c_str());
      return kExitRefused;
    }
    std::printf("%s: %sx%s\n", file.c_str(), member_text(result, "width").c_str(), member_text(result, "height").c_str());
  } else if (command == "drain") {
    expect_operands(options, 1, "drain on|off");
    const std::string& state = options.words[1];
    if (state != "on" && state != "off") usage_error("drain takes on or off, not \"" + state + "\"");
    Call call("drain");
    // Sends false for "off" rather than leaving the member out, as "stop" does with "kill". The
    // check above leaves only the two words, so one comparison is enough.
    call.flag_value("on", state == "on");
    exchange(options, call.body(), json, reply);
    std::printf("%s\n", state == "on" ? "Draining: no new sessions, the running ones untouched."
                                     : "Taking new sessions again.");
  } else if (command == "agent") {
    expect_operands(options, 0, "agent");
    return print_agent_line(options);
  } else if (command == "stats") {
    expect_operands(options, 0, "stats [--prometheus]");
    Call call("stats");
    exchange(options, call.body(), json, reply);
    const JsonValue& result = find_member(reply, "result");
    if (options.prometheus) {
      print_stats_prometheus(result);
    } else {
      print_stats_table(result);
    }
  } else {
    usage_error("unknown command \"" + command + "\"");
  }
  return 0;
}

}  // namespace
}  // namespace dorlane

int main(int argc, char** argv) {
  try {
    return dorlane::run(dorlane::parse_options(argc, argv));
  } catch (const std::bad_alloc&) {
    // Written with fputs from a literal, which needs no string to be built when memory has just
    // run out.
    std::fputs("dorlanectl: out of memory\n", stderr);
    return 1;
  }
}
