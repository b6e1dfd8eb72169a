"""A throwaway PostgreSQL server for the tests: Debian's binaries, a data folder
in a temporary place, a Unix socket only (no TCP), trust authentication.

initdb and postgres refuse to run as root: as root they run as the
``postgres`` system user (made by Debian's package), in a folder it owns.
"""

from __future__ import annotations

import contextlib
import glob
import os
import pwd
import re
import shutil
import subprocess
import tempfile

INSTALL_HINT = (
    "PostgreSQL is not installed: install it with `apt-get install postgresql` "
    "(Debian/Ubuntu; its initdb and pg_ctl are looked for in /usr/lib/postgresql/<version>/bin)"
)


def find_bindir() -> str | None:
    """The newest /usr/lib/postgresql/<version>/bin with initdb and pg_ctl, or one on PATH."""

    def version(path: str) -> int:
        found = re.search(r"/postgresql/(\d+)/", path)
        return int(found.group(1)) if found else 0

    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"), key=version)
    if found:
        return os.path.dirname(found[-1])
    on_path = shutil.which("pg_ctl")
    return os.path.dirname(on_path) if on_path and shutil.which("initdb") else None


# What the tests run under must not reach the server: a sanitizer preloaded
# into the tests (as CI's sanitizer pass does) made initdb hang.
NOT_FOR_THE_SERVER = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def server_env() -> dict[str, str]:
    return {k: v for k, v in os.environ.items() if k not in NOT_FOR_THE_SERVER}


class Server:
    """A running server; ``url(name)`` names one of its databases."""

    def __init__(self, bindir: str) -> None:
        self.bindir = bindir
        self.folder = tempfile.mkdtemp(prefix="pemu-pg-")
        self.data = os.path.join(self.folder, "data")
        self.socket_dir = os.path.join(self.folder, "socket")
        self.log = os.path.join(self.folder, "server.log")
        self.owner = None
        if os.geteuid() == 0:
            self.owner = pwd.getpwnam("postgres")
            os.chmod(self.folder, 0o755)
        os.mkdir(self.socket_dir)
        if self.owner is not None:
            os.chown(self.folder, self.owner.pw_uid, self.owner.pw_gid)
            os.chown(self.socket_dir, self.owner.pw_uid, self.owner.pw_gid)
        self._run("initdb", "-D", self.data, "-A", "trust", "-U", "pemu", "--no-sync", "-E", "UTF8")
        self.start()
        self._count = 0

    def _run(self, tool: str, *args: str) -> None:
        command = [os.path.join(self.bindir, tool), *args]
        if self.owner is not None:
            command = ["runuser", "-u", "postgres", "--", *command]
        subprocess.run(
            command, check=True, capture_output=True, timeout=120, cwd=self.folder, env=server_env()
        )

    def start(self) -> None:
        options = f"-k {self.socket_dir} -c listen_addresses='' -c fsync=off -c max_connections=60"
        self._run("pg_ctl", "-D", self.data, "-l", self.log, "-o", options, "-w", "start")

    def stop(self) -> None:
        self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")

    def url(self, name: str = "postgres", password: str | None = None) -> str:
        user = "pemu" if password is None else f"pemu:{password}"
        return f"postgresql://{user}@/{name}?host={self.socket_dir}"

    def new_database(self) -> str:
        """A fresh empty database's name."""
        import psycopg

        self._count += 1
        name = f"t{os.getpid()}_{self._count}"
        with psycopg.connect(self.url(), autocommit=True) as conn:
            conn.execute(f"CREATE DATABASE {name}")
        return name

    def close(self) -> None:
        with contextlib.suppress(subprocess.CalledProcessError):  # not running
            self._run("pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop")
        shutil.rmtree(self.folder, ignore_errors=True)


def start_for_tests() -> Server:
    """A started server for a test; the test is skipped when PostgreSQL is not
    installed, and fails instead when PEMU_TEST_POSTGRES=required (as CI sets)."""
    import pytest

    bindir = find_bindir()
    if bindir is None:
        if os.environ.get("PEMU_TEST_POSTGRES") == "required":
            pytest.fail(INSTALL_HINT)
        pytest.skip(INSTALL_HINT)
    return Server(bindir)
