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
with this file's directory on PYTHONPATH; or run main() with the same
arguments, which also bounds how long a connection may take to show its
token (dorlane-viewer does).
"""

import hmac
import os
import re
import signal
import socket
import stat
import sys

TARGET = "unix_socket:"
TOKEN = re.compile(r"[0-9a-f]{32}\Z")
MAX_FILE = 4096
# Each connection's process runs as root until its token has been found:
# one that has not shown a valid token by then is ended, so that nobody can
# hold root processes open by connecting and stalling.
HANDSHAKE_SECONDS = 10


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
        # Nothing of the listener's goes with this process to the session's
        # user, who may trace it: not the listening socket, not the log.
        _close_listening_sockets()
        null = os.open(os.devnull, os.O_RDWR)
        os.dup2(null, 1)
        os.dup2(null, 2)
        os.close(null)
        try:
            os.setgroups([])
            os.setresgid(gid, gid, gid)
            os.setresuid(uid, uid, uid)
        except OSError as error:
            say("cannot become uid %d gid %d: %s" % (uid, gid, error.strerror))
            return False
        if os.getresuid() != (uid, uid, uid) or os.getresgid() != (gid, gid, gid) or os.getgroups():
            return False
        # The token is in: what is left of the handshake is websockify's.
        signal.alarm(0)
        return True


def _close_listening_sockets():
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        try:
            if not stat.S_ISSOCK(os.fstat(fd).st_mode):
                continue
            probe = socket.socket(fileno=os.dup(fd))
            try:
                listening = probe.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)
            finally:
                probe.close()
            if listening:
                os.close(fd)
        except OSError:
            continue


def main():
    """websockify with its command line, every connection's handshake
    bounded by HANDSHAKE_SECONDS."""
    from websockify import websocketproxy

    class BoundedHandshake(websocketproxy.WebSocketProxy):
        def top_new_client(self, startsock, address):
            # Runs in the connection's own process: SIGALRM's default
            # action ends it, and only it.
            signal.alarm(HANDSHAKE_SECONDS)
            super().top_new_client(startsock, address)

    websocketproxy.WebSocketProxy = BoundedHandshake
    websocketproxy.websockify_init()
