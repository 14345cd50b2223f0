#include "login/login.h"

#include <poll.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace dorlane {
namespace {

// One packet of the keeper's answer at most: the session's environment is
// a few hundred bytes; entries past this are left out.
constexpr size_t kAnswerLimit = 60 * 1024;

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// The last error PAM's modules said, for the refusal's words.
std::string& last_module_error() {
  static std::string text;
  return text;
}

// Nothing is asked of anyone: the person was authenticated by the web
// server. A module that prompts fails; what modules say goes to the log.
int converse(int count, const pam_message** messages, pam_response** responses, void*) {
  *responses = nullptr;
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) return PAM_CONV_ERR;
    const char* text = messages[i]->msg != nullptr ? messages[i]->msg : "";
    std::fprintf(stderr, "login: %s\n", text);
    if (style == PAM_ERROR_MSG) last_module_error() = text;
  }
  // Every reply is empty: PAM takes none back for messages that ask nothing.
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  *responses = replies;
  return PAM_SUCCESS;
}

void note_signal(int) {}

void send_answer(int channel, std::string_view kind, std::string_view message, char** environment) {
  std::string packet(kind);
  packet += '\0';
  packet += message;
  for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const size_t length = std::strlen(*entry);
    if (packet.size() + 1 + length > kAnswerLimit) break;
    packet += '\0';
    packet.append(*entry, length);
  }
  (void)send(channel, packet.data(), packet.size(), MSG_NOSIGNAL);
}

// One byte and room for one descriptor: the packet that hands the keeper
// the runner's pidfd, sent and received alike.
struct DescriptorPacket {
  char byte = 'r';
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  DescriptorPacket() {
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  DescriptorPacket(const DescriptorPacket&) = delete;
  DescriptorPacket& operator=(const DescriptorPacket&) = delete;
};

// Waits for the pidfd of the runner on `channel`: -1 when the service
// closed the channel without one, or a stop signal came.
int receive_runner(int channel, const sigset_t& waiting) {
  for (;;) {
    pollfd entry{channel, POLLIN, 0};
    if (ppoll(&entry, 1, nullptr, &waiting) < 0) {
      if (errno == EINTR) return -1;
      continue;
    }
    DescriptorPacket packet;
    const ssize_t got = recvmsg(channel, &packet.message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&packet.message);
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) return -1;
    int pidfd = -1;
    std::memcpy(&pidfd, CMSG_DATA(header), sizeof pidfd);
    return pidfd;
  }
}

}  // namespace

void keep_login(const std::string& user, int32_t display, int channel) {
  // Stop signals end the waits below (the sweep of the desktop's cgroup
  // sends SIGTERM), never the process before its session is closed.
  sigset_t stops;
  sigemptyset(&stops);
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : kStopSignals) {
    sigaddset(&stops, signal_number);
    (void)sigaction(signal_number, &action, nullptr);
  }
  (void)signal(SIGPIPE, SIG_IGN);
  sigset_t waiting;
  (void)sigprocmask(SIG_BLOCK, &stops, &waiting);
  for (const int signal_number : kStopSignals) sigdelset(&waiting, signal_number);

  const pam_conv conversation{converse, nullptr};
  pam_handle_t* handle = nullptr;
  int result = pam_start(kLoginService, user.c_str(), &conversation, &handle);
  if (result != PAM_SUCCESS) {
    send_answer(channel, "failed", pam_strerror(handle, result), nullptr);
    _exit(1);
  }
  // Appended, not concatenated: g++ 12 at -O3 warns wrongly of overlap in
  // ":" + to_string().
  std::string screen = ":";
  screen += std::to_string(display);
  (void)pam_set_item(handle, PAM_TTY, screen.c_str());
  (void)pam_set_item(handle, PAM_XDISPLAY, screen.c_str());
  // pam_systemd makes the logind session of this type and class.
  (void)pam_putenv(handle, "XDG_SESSION_TYPE=x11");
  (void)pam_putenv(handle, "XDG_SESSION_CLASS=user");

  result = pam_acct_mgmt(handle, 0);
  if (result != PAM_SUCCESS) {
    const std::string words = last_module_error().empty() ? pam_strerror(handle, result) : last_module_error();
    send_answer(channel, "refused", words, nullptr);
    (void)pam_end(handle, result);
    _exit(1);
  }
  // Credentials (Kerberos tickets, AFS tokens) where a module has them; a
  // stack that has none to give is no reason to refuse the desktop.
  const int credentials = pam_setcred(handle, PAM_ESTABLISH_CRED);
  result = pam_open_session(handle, 0);
  if (result != PAM_SUCCESS) {
    const std::string words = last_module_error().empty() ? pam_strerror(handle, result) : last_module_error();
    send_answer(channel, "failed", words, nullptr);
    if (credentials == PAM_SUCCESS) (void)pam_setcred(handle, PAM_DELETE_CRED);
    (void)pam_end(handle, result);
    _exit(1);
  }
  char** environment = pam_getenvlist(handle);
  send_answer(channel, "open", "", environment);
  for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) std::free(*entry);
  std::free(environment);

  const int runner = receive_runner(channel, waiting);
  (void)close(channel);
  if (runner >= 0) {
    for (;;) {
      pollfd entry{runner, POLLIN, 0};
      if (ppoll(&entry, 1, nullptr, &waiting) < 0 && errno != EINTR) continue;
      break;  // the runner ended, or a stop signal came
    }
    (void)close(runner);
  }
  result = pam_close_session(handle, 0);
  if (result != PAM_SUCCESS) std::fprintf(stderr, "login: closing the session: %s\n", pam_strerror(handle, result));
  if (credentials == PAM_SUCCESS) (void)pam_setcred(handle, PAM_DELETE_CRED);
  (void)pam_end(handle, result);
  _exit(0);
}

int32_t read_login_answer(int channel, LoginAnswer& answer) {
  std::string packet(kAnswerLimit + 1, '\0');
  ssize_t got = -1;
  do {
    got = recv(channel, packet.data(), packet.size(), MSG_DONTWAIT | MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0 || static_cast<size_t>(got) > kAnswerLimit) return -1;
  packet.resize(static_cast<size_t>(got));
  std::vector<std::string> parts;
  for (size_t begin = 0;;) {
    const size_t end = packet.find('\0', begin);
    parts.push_back(packet.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  if (parts.size() < 2) return -1;
  if (parts[0] == "open") {
    answer.kind = LoginAnswer::Kind::Open;
  } else if (parts[0] == "refused") {
    answer.kind = LoginAnswer::Kind::Refused;
  } else if (parts[0] == "failed") {
    answer.kind = LoginAnswer::Kind::Failed;
  } else {
    return -1;
  }
  answer.message = parts[1];
  answer.environment.clear();
  for (size_t i = 2; i < parts.size(); ++i) {
    const size_t equals = parts[i].find('=');
    if (equals != std::string::npos && equals > 0) answer.environment.push_back(parts[i]);
  }
  return 0;
}

int32_t hand_runner_to_login(int channel, pid_t runner) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, runner, 0));
  if (pidfd < 0) return -errno;
  DescriptorPacket packet;
  cmsghdr* header = CMSG_FIRSTHDR(&packet.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &pidfd, sizeof pidfd);
  const ssize_t sent = sendmsg(channel, &packet.message, MSG_NOSIGNAL);
  const int32_t result = sent == 1 ? 0 : -errno;
  (void)close(pidfd);
  return result;
}

}  // namespace dorlane
