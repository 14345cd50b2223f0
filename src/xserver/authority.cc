#include "xserver/authority.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace dorlane {
namespace {

constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";

// xauth's own waits for a lock held by another: a few tries, and a lock
// older than this many seconds is taken as left behind.
constexpr int kLockRetries = 10;
constexpr int kLockTimeout = 1;
constexpr long kLockDead = 10;

struct AuthDeleter {
  void operator()(Xauth* entry) const { XauDisposeAuth(entry); }
};
using AuthEntry = std::unique_ptr<Xauth, AuthDeleter>;

struct FileCloser {
  void operator()(FILE* file) const { (void)std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A file opened for writing, created with mode 0600 (a link in its place is
// not followed), emptied.
File create_private(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) (void)close(fd);
  return File(file);
}

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

Xauth entry_for(unsigned short family, std::string& address, std::string& number, const Cookie& cookie) {
  Xauth entry{};
  entry.family = family;
  entry.address_length = static_cast<unsigned short>(address.size());
  entry.address = address.data();
  entry.number_length = static_cast<unsigned short>(number.size());
  entry.number = number.data();
  entry.name_length = static_cast<unsigned short>(sizeof kCookieName - 1);
  entry.name = const_cast<char*>(kCookieName);
  entry.data_length = static_cast<unsigned short>(cookie.size());
  entry.data = reinterpret_cast<char*>(const_cast<unsigned char*>(cookie.data()));
  return entry;
}

bool names_display(const Xauth& entry, const std::string& address, const std::string& number) {
  return entry.family == FamilyLocal && std::string(entry.address, entry.address_length) == address &&
         std::string(entry.number, entry.number_length) == number;
}

// Rewrites the authority file at `path` under its lock: every entry but
// those of display `number` of this host, then `added` when given. The
// entries go to "PATH-n" first, which then takes the file's place.
int rewrite(const std::string& path, const std::string& number, const Xauth* added) {
  if (XauLockAuth(path.c_str(), kLockRetries, kLockTimeout, kLockDead) != LOCK_SUCCESS) return -1;
  const std::string address = host_name();
  std::vector<AuthEntry> kept;
  if (File existing{std::fopen(path.c_str(), "rbe")}) {
    while (Xauth* entry = XauReadAuth(existing.get())) {
      AuthEntry owned(entry);
      if (!names_display(*entry, address, number)) kept.push_back(std::move(owned));
    }
  }
  const std::string fresh = path + "-n";
  int result = -1;
  if (File out = create_private(fresh)) {
    bool written = true;
    for (const AuthEntry& entry : kept) written = written && XauWriteAuth(out.get(), entry.get()) == 1;
    if (added != nullptr) written = written && XauWriteAuth(out.get(), const_cast<Xauth*>(added)) == 1;
    written = written && std::fflush(out.get()) == 0;
    out.reset();
    if (written && std::rename(fresh.c_str(), path.c_str()) == 0) result = 0;
    if (result != 0) (void)unlink(fresh.c_str());
  }
  XauUnlockAuth(path.c_str());
  return result;
}

}  // namespace

int make_cookie(Cookie& cookie) {
  size_t filled = 0;
  while (filled < cookie.size()) {
    const ssize_t got = getrandom(cookie.data() + filled, cookie.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    filled += static_cast<size_t>(got);
  }
  return 0;
}

int write_server_authority(const std::string& path, const Cookie& cookie) {
  File out = create_private(path);
  if (!out) return -1;
  // The server takes only the cookie from it: a wildcard entry, with no
  // address and no display number.
  std::string none;
  std::string no_number;
  Xauth entry = entry_for(FamilyWild, none, no_number, cookie);
  if (XauWriteAuth(out.get(), &entry) != 1 || std::fflush(out.get()) != 0) return -1;
  return 0;
}

int add_display_cookie(const std::string& path, const std::string& number, const Cookie& cookie) {
  std::string address = host_name();
  std::string display = number;
  const Xauth entry = entry_for(FamilyLocal, address, display, cookie);
  return rewrite(path, number, &entry);
}

int remove_display_cookie(const std::string& path, const std::string& number) {
  return rewrite(path, number, nullptr);
}

}  // namespace dorlane
