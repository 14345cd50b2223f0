/*
 * Hands out viewer tickets as small files, one per ticket, and takes them away again.
 * prepare_viewer_directory has to succeed first: it sets the flag that saving and each removal
 * check, and without it no ticket file is written or deleted. make_viewer_ticket only draws random
 * text; save_viewer_ticket then stores it under the ticket's id, which is all a later removal
 * needs.
 */
#include "sessions/viewer.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "log/log_line.h"
#include "sessions/engine.h"
#include "sessions/state.h"

namespace dorlane {
namespace {

constexpr size_t kIdBytes = 8;
constexpr size_t kSecretBytes = 16;

bool usable = false;  // prepare_viewer_directory succeeded

std::string ticket_path(const std::string& id) { return std::string(kViewerDirectory) + "/" + id; }

// `bytes` as lowercase hex digits.
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    // Without the cast a byte from 0x80 up could be negative and index before the table; 0xA7
    // gives 'a', then '7'.
    text.push_back(kHex[static_cast<unsigned char>(byte) >> 4]);
    text.push_back(kHex[static_cast<unsigned char>(byte) & 15]);
  }
  return text;
}

// `bytes` must be at most 32, the size of the buffer; `text` is changed only on success.
int random_hex(size_t bytes, std::string& text) {
  unsigned char buffer[32];
  size_t got = 0;
  while (got < bytes) {
    const ssize_t now = getrandom(buffer + got, bytes - got, 0);
    if (now < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += static_cast<size_t>(now);
  }
  text = hex(std::string_view(reinterpret_cast<const char*>(buffer), bytes));
  return 0;
}

}  // namespace

int prepare_viewer_directory() {
  usable = prepare_private_directory(kViewerDirectory) == 0;
  if (!usable) {
    std::fprintf(stderr, "dorlane: %s is not a directory of root's alone; no viewer tickets can be handed out\n",
                 kViewerDirectory);
  }
  return usable ? 0 : -1;
}

// If the second draw fails, ticket.id is already filled, so a ticket is usable only after 0.
int make_viewer_ticket(ViewerTicket& ticket) {
  return random_hex(kIdBytes, ticket.id) == 0 && random_hex(kSecretBytes, ticket.secret) == 0 ? 0 : -1;
}

int save_viewer_ticket(const std::string& name, const SessionRecord& record, const ViewerTicket& ticket,
                       int64_t deadline, const std::string& login) {
  if (!usable) {
    std::fprintf(stderr, "session %s: no ticket file: %s is not usable\n", log_safe(name).c_str(), kViewerDirectory);
    return -1;
  }
  const std::string path = ticket_path(ticket.id);
  std::string text = ticket.secret + " " + std::to_string(deadline) + " " + std::to_string(record.number) + " " +
                     engine_of(record).screen_target(record) + "\n";
  // Hex keeps a space or newline in the login from breaking the line format: "al" becomes "login
  // 616c".
  if (!login.empty()) text += "login " + hex(login) + "\n";
  if (replace_file(path, text, 0400, static_cast<uid_t>(record.uid), static_cast<gid_t>(record.gid)) != 0) {
    std::fprintf(stderr, "session %s: ticket file %s not written: %s\n", log_safe(name).c_str(), path.c_str(),
                 std::strerror(errno));
    return -1;
  }
  return 0;
}

void remove_viewer_ticket(const std::string& id) {
  if (usable) (void)unlink(ticket_path(id).c_str());
}

void remove_viewer_tickets(const SessionRecord& record) {
  for (const std::string& id : record.view_tickets) remove_viewer_ticket(id);
}

void remove_all_viewer_tickets() {
  if (!usable) return;
  std::error_code error;
  // Given `error`, a directory that cannot be opened yields an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(kViewerDirectory, error)) {
    (void)unlink(entry.path().c_str());
  }
}

}  // namespace dorlane
