"""`orvo serve`: the trace viewer in the browser, on 127.0.0.1."""

from __future__ import annotations

import argparse
import sys

from orvo.cli.errors import CliError
from orvo.cli.store import db_path
from orvo.paths import display_path
from orvo.web.server import ViewerServer


def cmd_serve(args: argparse.Namespace) -> int:
    path = db_path(args)
    try:
        server = ViewerServer(path, args.port, args.host)
    except ValueError as error:
        raise CliError(str(error))
    except OSError as error:
        raise CliError("cannot listen on 127.0.0.1:%d: %s" % (args.port, error.strerror or error))
    port = server.server_address[1]
    sys.stderr.write("orvo: serving %s on http://127.0.0.1:%d/ (Ctrl-C stops)\n" % (display_path(path), port))
    sys.stderr.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0
