"""`orvo serve`: the trace viewer in the browser, on 127.0.0.1."""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import sys
from typing import Any

from orvo import db
from orvo.cli.errors import CliError
from orvo.cli.output import warn
from orvo.cli.store import db_path
from orvo.db.location import displayed
from orvo.web.access import TOKEN_PARAMETER, new_token
from orvo.web.server import ViewerServer, check_host, private_copy


def cmd_serve(args: argparse.Namespace) -> int:
    path = db_path(args)
    try:
        check_host(args.host)
    except ValueError as error:
        raise CliError(str(error))
    if not 0 <= args.port <= 65535:
        raise CliError("--port: %d is not a port (0 to 65535; 0: any free one)" % args.port)
    if not db.exists(path):
        raise CliError("no database at %s" % displayed(path))
    token = None if args.no_token else new_token()
    copy = private_copy(path)
    try:
        try:
            server = ViewerServer(copy or path, args.port, args.host, token, shown_path=path)
        except OSError as error:
            raise CliError("cannot listen on 127.0.0.1:%d: %s" % (args.port, error.strerror or error))
        port = server.server_address[1]
        address = "http://127.0.0.1:%d/" % port
        if token is None:
            warn("--no-token: any user of this machine can read these traces at %s" % address)
        else:
            address += "?%s=%s" % (TOKEN_PARAMETER, token)
        if copy is not None:
            warn("%s is read-only and its -wal holds saves: serving a copy taken now" % displayed(path))
        sys.stderr.write("orvo: serving %s on %s (Ctrl-C stops)\n" % (displayed(path), address))
        sys.stderr.flush()
        # SIGTERM and SIGHUP end the server as Ctrl-C does: its copy is removed.
        for signum in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, _stop)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
        finally:
            server.server_close()
    finally:
        if copy is not None:
            shutil.rmtree(os.path.dirname(copy), ignore_errors=True)
    return 0


def _stop(signum: int, frame: Any) -> None:
    raise KeyboardInterrupt
