"""A throwaway PostgreSQL server for the tests: Debian's postgresql (tools/system-deps), a cluster made
by initdb in a temporary folder, run by pg_ctl as an unprivileged user (the server refuses root) on a
Unix socket and a loopback port, stopped at the end."""

import contextlib
import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import uuid

# The role the tests' URLs log in as, by password over the loopback port.
USER = "tester"
PASSWORD = "s3cret-Pw-9f1c"
_OWNER = "nobody"


def binaries():
    """The folder of initdb and pg_ctl, newest version first; None when the server is not installed."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4]), reverse=True)
    return os.path.dirname(found[0]) if found else None


def free_port():
    with contextlib.closing(socket.socket()) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server(object):
    """One cluster: `url(database)` for the tests' role, `admin(sql)` as the superuser on the socket."""

    def __init__(self):
        self.bin = binaries()
        if self.bin is None:
            raise RuntimeError("PostgreSQL is not installed: run tools/system-deps")
        self.folder = tempfile.mkdtemp(prefix="orvo-pg-")
        self.data = os.path.join(self.folder, "data")
        self.socket_dir = os.path.join(self.folder, "sock")
        os.mkdir(self.socket_dir)
        self.port = free_port()
        self.as_root = os.geteuid() == 0
        if self.as_root:
            owner = pwd.getpwnam(_OWNER)
            os.chmod(self.folder, 0o755)
            for path in (self.folder, self.socket_dir):
                os.chown(path, owner.pw_uid, owner.pw_gid)
        self.superuser = "orvo_admin"
        self._run("initdb", "-D", self.data, "-U", self.superuser, "-A", "trust", "--no-sync", "-E", "UTF8")
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as hba:
            hba.write("local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n")
        self.start()
        self.admin("CREATE ROLE %s LOGIN CREATEDB PASSWORD '%s'" % (USER, PASSWORD))

    def _run(self, tool, *args, check=True):
        command = [os.path.join(self.bin, tool)] + list(args)
        if self.as_root:
            command = ["runuser", "-u", _OWNER, "--"] + command
        # Under the sanitizer build the suite runs with the sanitizer runtime preloaded: the server's
        # tools are not built for it (initdb then never ends).
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        return subprocess.run(
            command,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            check=check,
            universal_newlines=True,
            cwd=self.folder,
            env=env,
        )

    def start(self):
        options = "-k %s -p %d -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200" % (
            self.socket_dir,
            self.port,
        )
        self._run("pg_ctl", "-D", self.data, "-o", options, "-l", os.path.join(self.folder, "log"), "-w", "start")

    def stop(self, mode="fast"):
        self._run("pg_ctl", "-D", self.data, "-m", mode, "-w", "stop", check=False)

    def kill(self):
        """The server ended at once, as a crash would end it: its connections drop."""
        self.stop("immediate")

    def admin(self, sql, database="postgres"):
        import psycopg

        with psycopg.connect(
            host=self.socket_dir, port=self.port, user=self.superuser, dbname=database, autocommit=True
        ) as connection:
            cursor = connection.execute(sql)
            return cursor.fetchall() if cursor.description else None

    def new_database(self, tablespace=None):
        """A fresh database owned by the tests' role; its name."""
        name = "t_" + uuid.uuid4().hex[:12]
        self.admin("CREATE DATABASE %s OWNER %s%s" % (name, USER, " TABLESPACE %s" % tablespace if tablespace else ""))
        return name

    def url(self, database, password=True):
        secret = ":" + PASSWORD if password else ""
        return "postgresql://%s%s@127.0.0.1:%d/%s" % (USER, secret, self.port, database)

    def close(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)
