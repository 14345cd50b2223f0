// The cookies of a session's X server: one made afresh for every server,
// given to the server in a file of its own and to the session's programs in
// the user's authority file ($XAUTHORITY), which is read and written as
// xauth does it (its lock, a new file renamed into place).
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace dorlane {

inline constexpr size_t kCookieSize = 16;
using Cookie = std::array<unsigned char, kCookieSize>;

// 16 random bytes from getrandom. 0, or -1 with errno.
int make_cookie(Cookie& cookie);

// Writes the server's authority file at `path` (mode 0600, a link in its
// place is not followed): one entry for any display, "MIT-MAGIC-COOKIE-1"
// with `cookie`. 0, or -1 with errno.
int write_server_authority(const std::string& path, const Cookie& cookie);

// Puts `cookie` into the authority file at `path` for display `number` of
// this host, in place of any entry it had, as `xauth add :N . COOKIE`
// does; creates the file (mode 0600) when it is missing. 0, or -1.
int add_display_cookie(const std::string& path, const std::string& number, const Cookie& cookie);

// Removes every entry of display `number` of this host from the file at
// `path`, as `xauth remove :N` does. 0, or -1.
int remove_display_cookie(const std::string& path, const std::string& number);

}  // namespace dorlane
