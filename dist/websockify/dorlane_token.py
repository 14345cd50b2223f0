"""Token plugin for websockify: lets a browser viewer reach one session's
screen, and nothing else.

The dorlane service writes one file per session with a viewer into a
directory only root can enter, owned by the session's user, mode 0400, with
the one line

    TOKEN: unix_socket:/path/of/the/session/screen/socket

websockify asks the plugin for a token's target in the process it forks for
each connection, before it connects. On a match the plugin drops that process
to the token file's owner (its uid and gid, no supplementary groups) and only
then hands back the socket path: websockify connects as the session's user,
so a path that leads anywhere else (a symbolic link put in place of the
socket, another user's socket) is refused by the kernel like any connection
that user would make.

Use:  websockify --token-plugin dorlane_token.OwnerTokenDirectory \\
          --token-source /run/dorlane/viewers 127.0.0.1:6080
with this file's directory on PYTHONPATH.
"""

import hmac
import os
import re
import stat
import sys

TARGET = "unix_socket:"
TOKEN = re.compile(r"[0-9a-f]{32}\Z")
MAX_FILE = 4096


class RefusedToServe(SystemExit):
    pass


def say(message):
    print("dorlane_token: %s" % message, file=sys.stderr, flush=True)


class OwnerTokenDirectory:
    """websockify token plugin; `source` is the token directory."""

    def __init__(self, source):
        # The listener must be able to become any session's user in its
        # per-connection processes, and must never trust a directory that
        # someone else could write.
        if os.geteuid() != 0:
            raise RefusedToServe("dorlane_token: websockify must run as root to connect as each session's user")
        try:
            info = os.lstat(source)
        except OSError as error:
            raise RefusedToServe("dorlane_token: token directory %s: %s" % (source, error.strerror))
        if not stat.S_ISDIR(info.st_mode) or info.st_uid != 0 or info.st_mode & 0o077:
            raise RefusedToServe("dorlane_token: %s is not a directory of root's alone" % source)
        self.source = source
        self.listener = os.getpid()

    def lookup(self, token):
        if os.getpid() == self.listener:
            # Without a process per connection (websockify --run-once) the
            # drop would take the listener with it: serve nobody.
            say("refusing a connection handled in the listening process itself")
            return None
        if not isinstance(token, str) or not TOKEN.match(token):
            return None
        try:
            names = os.listdir(self.source)
        except OSError:
            return None
        for name in names:
            if not name.isdigit():
                continue
            found = self._match(os.path.join(self.source, name), token)
            if found is not None:
                return found
        return None

    def _match(self, path, token):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            return None
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                return None
            text = os.read(fd, MAX_FILE).decode("utf-8", "replace")
        except OSError:
            return None
        finally:
            os.close(fd)
        for line in text.splitlines():
            known, _, target = line.partition(": ")
            if not hmac.compare_digest(known.encode(), token.encode()):
                continue
            if not target.startswith(TARGET) or not target[len(TARGET):].startswith("/"):
                return None
            if info.st_uid == 0:
                # A session never runs as root; such a file would let a
                # viewer connect with root's rights.
                say("token file %s is owned by root: refused" % path)
                return None
            if not self._become(info.st_uid, info.st_gid):
                return None
            return ("unix_socket", target[len(TARGET):])
        return None

    @staticmethod
    def _become(uid, gid):
        try:
            os.setgroups([])
            os.setresgid(gid, gid, gid)
            os.setresuid(uid, uid, uid)
        except OSError as error:
            say("cannot become uid %d gid %d: %s" % (uid, gid, error.strerror))
            return False
        return os.getresuid() == (uid, uid, uid) and os.getresgid() == (gid, gid, gid) and not os.getgroups()
