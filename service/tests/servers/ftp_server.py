#!/usr/bin/env python3
"""The plain FTP server of the remote-store tests: pyftpdlib on a loopback port.

    ftp_server.py PORT ROOT USER:PASSWORD:PERMS [USER:PASSWORD:PERMS ...]

Each user's home is ROOT; PERMS are pyftpdlib's letters ("elradfmw" to write, "elr" to read).
With FTP_READ_LIMIT set, uploads are received at that many bytes a second at most.
Prints "ready" once it listens."""
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    port, root = int(sys.argv[1]), sys.argv[2]
    authorizer = DummyAuthorizer()
    for spec in sys.argv[3:]:
        user, password, perms = spec.split(":", 2)
        authorizer.add_user(user, password, root, perm=perms)
    handler = FTPHandler
    limit = int(os.environ.get("FTP_READ_LIMIT", "0"))
    if limit:
        from pyftpdlib.handlers import ThrottledDTPHandler

        class Throttled(ThrottledDTPHandler):
            read_limit = limit

        handler.dtp_handler = Throttled
    handler.authorizer = authorizer
    handler.passive_ports = None
    handler.masquerade_address = None
    server = FTPServer(("127.0.0.1", port), handler)
    print("ready", flush=True)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
