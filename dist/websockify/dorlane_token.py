"""Ticket plugin for websockify: lets a browser viewer reach one session's
screen, once, and nothing else.

For every "view" call the dorlane service writes one file into a directory
only root can enter, named by the ticket's first 16 hex digits, owned by the
session's user, mode 0400, with the one line

    SECRET DEADLINE DISPLAY unix_socket:/path/of/the/session/screen/socket

The viewer presents the ticket, 48 hex digits: the file's name, then SECRET.
websockify asks the plugin for its target in the process it forks for each
connection, before it connects. The plugin takes the file away (a rename: of
two connections racing for one ticket, exactly one gets it), checks the
secret and the deadline, drops that process to the file's owner (its uid and
gid, no supplementary groups) and only then hands back the socket path:
websockify connects as the session's user, so a path that leads anywhere else
(a symbolic link put in place of the socket, another user's socket) is
refused by the kernel like any connection that user would make. A refused
ticket is answered 403 (RefusedTicket, the auth plugin).

Use:  python3 -c 'import dorlane_token; dorlane_token.main()' \\
          --listen-unix /run/dorlane/viewer.sock --socket-group www-data \\
          --token-plugin dorlane_token.OwnerTokenDirectory \\
          --auth-plugin dorlane_token.RefusedTicket \\
          --token-source /run/dorlane/viewers
with this file's directory on PYTHONPATH; main() is websockify listening on
a Unix socket that only root and the web server's group may connect to
(every connection costs a root process until it has shown its ticket), with
a bound on how long a connection may take to show it. "--listen-unix -"
takes the listening socket on standard input, as a systemd socket unit
hands it over.
"""

import hmac
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import time

from websockify.auth_plugins import AuthenticationError

TARGET = "unix_socket:"
# A cluster session's screen: a socket on the node of a Slurm job, reached
# through a step of that job run as the session's user.
JOB_TARGET = re.compile(r"slurm_job:([0-9]{1,20}):(/[^:]*)\Z")
SRUN = "/usr/bin/srun"
TICKET = re.compile(r"([0-9a-f]{16})([0-9a-f]{32})\Z")
MAX_FILE = 4096
# Each connection's process runs as root until its ticket has been found:
# one that has not shown a valid ticket by then is ended, so that nobody can
# hold root processes open by connecting and stalling.
HANDSHAKE_SECONDS = 10

# Whether this connection's process has refused its ticket (each connection
# is a process of its own): RefusedTicket answers it.
refused = False
# (job, socket path) when this connection's ticket is of a cluster session.
tunnel = None
# This connection's request headers, once websockify has read them.
request_headers = None
# The header in which nginx and Apache hand over the login they checked
# (the snippets set it, replacing whatever a client sent); lighttpd says it
# as remote_user in its own Forwarded element instead.
PERSON_HEADER = "X-Dorlane-Person"
FORWARDED_USER = re.compile(r'(?:^|[;,\s])remote_user="((?:[^"\\]|\\.)*)"')


class RefusedToServe(SystemExit):
    pass


def say(message):
    print("dorlane_token: %s" % message, file=sys.stderr, flush=True)


def request_login(headers):
    """The login the web server checked for this request, or None."""
    if headers is None:
        return None
    person = headers.get(PERSON_HEADER)
    if person:
        return person
    elements = ",".join(headers.get_all("Forwarded") or [])
    found = FORWARDED_USER.findall(elements)
    if not found:
        return None
    # lighttpd appends its element last, after anything a client sent
    # (which the snippet removes as well).
    return re.sub(r"\\(.)", r"\1", found[-1])


def _default_port(scheme):
    return {"http": 80, "https": 443, "ws": 80, "wss": 443}.get(scheme)


def foreign_origin(headers):
    """Whether the browser says the WebSocket was opened by another site's
    page: its Origin's host and port are not the request's Host. A request
    without an Origin (no browser) is not foreign; one with "null" is."""
    if headers is None:
        return False
    origin = headers.get("Origin")
    if origin is None:
        return False
    from urllib.parse import urlsplit
    try:
        parts = urlsplit(origin.strip())
        origin_host, origin_port = (parts.hostname or "").lower(), parts.port or _default_port(parts.scheme)
        host = urlsplit("//" + (headers.get("Host") or "").strip())
        host_name, host_port = (host.hostname or "").lower(), host.port or _default_port(parts.scheme)
    except ValueError:
        return True
    return not origin_host or origin_host != host_name or origin_port != host_port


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
        global refused
        if os.getpid() == self.listener:
            # Without a process per connection (websockify --run-once) the
            # drop would take the listener with it: serve nobody.
            say("refusing a connection handled in the listening process itself")
            return None
        if foreign_origin(request_headers):
            say("a WebSocket from another site's page (Origin %r, Host %r): refused"
                % (request_headers.get("Origin"), request_headers.get("Host")))
            found = None
        else:
            found = self._take(token) if isinstance(token, str) else None
        if found is None:
            # websockify would close without a word; the auth plugin answers
            # 403 instead, and nothing is connected to.
            refused = True
            return ("unix_socket", "")
        return found

    def _take(self, token):
        match = TICKET.match(token)
        if not match:
            return None
        ticket_id, secret = match.groups()
        path = os.path.join(self.source, ticket_id)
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
        lines = text.rstrip("\n").split("\n")
        if len(lines) > 2:
            return None
        fields = lines[0].split(" ", 3)
        if len(fields) != 4:
            return None
        owner = None
        if len(lines) == 2:
            words = lines[1].split(" ")
            if len(words) != 2 or words[0] != "login":
                return None
            try:
                owner = bytes.fromhex(words[1]).decode("utf-8", "surrogateescape")
            except ValueError:
                return None
        known, deadline, _display, target = fields
        if not hmac.compare_digest(known.encode(), secret.encode()):
            return None
        try:
            if time.time() > int(deadline):
                return None
        except ValueError:
            return None
        job = JOB_TARGET.match(target)
        if not job and (not target.startswith(TARGET) or not target[len(TARGET):].startswith("/")):
            return None
        if owner is not None and request_login(request_headers) != owner:
            # The ticket is its asker's: a link to it opened under another
            # login (a phishing page's) reaches nothing, and leaves the
            # ticket to its owner.
            say("a ticket of %r presented under the login %r: refused" % (owner, request_login(request_headers)))
            return None
        if info.st_uid == 0:
            # A session never runs as root; such a file would let a viewer
            # connect with root's rights.
            say("ticket file %s is owned by root: refused" % path)
            return None
        # Checked, now taken: a rename is atomic, so of the connections
        # racing for one ticket exactly one takes it; a wrong secret took
        # nothing. Only the service writes this directory, and never a file
        # of the same name again, so what was read is what was taken.
        taken = "%s.taken-%d" % (path, os.getpid())
        try:
            os.rename(path, taken)
        except OSError:
            return None
        try:
            os.unlink(taken)
        except OSError:
            pass
        if not self._become(info.st_uid, info.st_gid):
            return None
        if job:
            global tunnel
            tunnel = (job.group(1), job.group(2))
            return ("unix_socket", "")
        return ("unix_socket", target[len(TARGET):])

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


class RefusedTicket:
    """websockify auth plugin: answers 403 where the ticket was refused."""

    def __init__(self, source=None):
        self.source = source

    def authenticate(self, headers, target_host, target_port):
        if refused:
            raise AuthenticationError(log_msg="viewer ticket refused", response_code=403,
                                      response_msg="Forbidden")


def _listen_unix(path, group):
    """A listening Unix socket at `path`, mode 0660, of root and `group`:
    the file system admits only them. A stale socket there is replaced."""
    import grp
    try:
        if stat.S_ISSOCK(os.lstat(path).st_mode):
            os.unlink(path)
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # Never reachable by anybody else, not even for an instant.
    old = os.umask(0o177)
    try:
        listener.bind(path)
    finally:
        os.umask(old)
    os.chown(path, 0, grp.getgrnam(group).gr_gid if group else 0)
    os.chmod(path, 0o660)
    listener.listen(128)
    return listener


class _UnixConnection(socket.socket):
    """A connection on the Unix socket, for websockify, which sets TCP
    options on every connection: those mean nothing here."""

    def setsockopt(self, level, option, *value):
        if level == socket.SOL_TCP:
            return None
        return super().setsockopt(level, option, *value)


class _UnixListener(socket.socket):
    """The listening socket websockify takes in its inetd mode, which
    expects TCP: its log lines read the peer's address as (host, port)."""

    def accept(self):
        fd, _ = self._accept()
        connection = _UnixConnection(fileno=fd)
        connection.setblocking(True)
        return connection, ("local", 0)


def main():
    """websockify on a Unix socket (see the module's text), every
    connection's handshake bounded by HANDSHAKE_SECONDS."""
    from websockify import websocketproxy, websockifyserver

    args = sys.argv[1:]
    listen, group = None, "www-data"
    for option in ("--listen-unix", "--socket-group"):
        if option in args:
            at = args.index(option)
            if at + 1 >= len(args):
                sys.exit("%s needs a value" % option)
            if option == "--listen-unix":
                listen = args[at + 1]
            else:
                group = args[at + 1]
            del args[at:at + 2]
    if listen is None:
        sys.exit("--listen-unix PATH (or -, the socket on standard input) is needed")
    if os.geteuid() != 0:
        sys.exit("dorlane_token: websockify must run as root to connect as each session's user")
    if listen != "-":
        listener = _listen_unix(listen, group)
        os.dup2(listener.fileno(), 0)
        listener.close()
    os.set_inheritable(0, False)
    sys.argv[1:] = ["--inetd"] + args

    class SocketModule:
        """websockify's socket module, whose fromfd gives _UnixListener."""

        def __getattr__(self, name):
            return getattr(socket, name)

        @staticmethod
        def fromfd(fd, *_):
            return _UnixListener(fileno=os.dup(fd))

    websockifyserver.socket = SocketModule()

    class TunnelingHandler(websocketproxy.ProxyRequestHandler):
        def validate_connection(self):
            # The ticket's checks need the request's login and Origin.
            global request_headers
            request_headers = self.headers
            return super().validate_connection()

        def new_websocket_client(self):
            if tunnel is None:
                return super().new_websocket_client()
            # Already the session's user: the step runs as them, on the
            # job's node, and can reach only what they can.
            job, path = tunnel
            ours, theirs = socket.socketpair()
            step = subprocess.Popen(
                # --unbuffered: srun passes what arrives at once, not a line at a time.
                [SRUN, "--jobid=" + job, "--overlap", "--nodes=1", "--ntasks=1", "--quiet", "--unbuffered", "--chdir=/",
                 "/usr/bin/socat", "-b", "262144", "STDIO", "UNIX-CONNECT:" + path],
                stdin=theirs, stdout=theirs, stderr=subprocess.DEVNULL, close_fds=True,
                env={"PATH": "/usr/bin:/bin"}, start_new_session=True)
            theirs.close()
            self.log_message("connecting to job %s: %s", job, path)
            try:
                self.do_proxy(ours)
            finally:
                ours.close()
                try:
                    os.killpg(step.pid, signal.SIGTERM)
                except OSError:
                    pass
                step.wait()

    class BoundedHandshake(websocketproxy.WebSocketProxy):
        def __init__(self, *args, **kwargs):
            super().__init__(TunnelingHandler, *args, **kwargs)

        def top_new_client(self, startsock, address):
            # Runs in the connection's own process: SIGALRM's default
            # action ends it, and only it.
            signal.alarm(HANDSHAKE_SECONDS)
            super().top_new_client(startsock, address)

    websocketproxy.WebSocketProxy = BoundedHandshake
    websocketproxy.websockify_init()
