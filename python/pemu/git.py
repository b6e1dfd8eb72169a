"""Commit of the checkout the traced program runs in.

``pemu.git.COMMIT_SHA`` is computed each time it is read, from the current
working directory at that moment: the 40-hex commit of HEAD when inside a git
work tree, else ``None``.  Every trace stored reads it (one a test): the answer
found last is kept with what each file it consulted was (its inode, size and
times, or its absence), and holds while none of them changed.  Git writes
HEAD and refs through a lock file renamed over the old one, so a commit or a
checkout always changes an inode.

Git's files are read directly (``.git`` directory or ``gitdir:`` file,
``commondir`` of linked worktrees, symbolic or detached HEAD, loose refs and
``packed-refs``), so no process is started in the common case.  Only when those
files can't be understood (e.g. a ref storage format this reader doesn't know)
and git is on PATH is ``git rev-parse HEAD`` asked.  Nothing here raises.
"""

from __future__ import annotations

import os
import re
import shutil
import stat
import subprocess

__all__ = ["COMMIT_SHA", "current_commit_sha"]  # noqa: F822 - provided by __getattr__

_SHA_RE = re.compile(r"[0-9a-f]{40}(?:[0-9a-f]{24})?")
_GIT_TIMEOUT = 5.0
_MAX_SYMREF_DEPTH = 10
# Refs git keeps per worktree rather than in the common directory.
_PER_WORKTREE_PREFIXES = ("refs/worktree/", "refs/bisect/", "refs/rewritten/")


class _Unparsable(Exception):
    """The repository exists but its files are in a form we don't read."""


def _signature(path: str) -> tuple[int, ...] | None:
    """What `path` is, as far as a reading of it depends on it: None when it is
    not there; a folder by its identity; a file by its identity, size and times."""
    try:
        found = os.stat(path)
    except (OSError, ValueError):
        return None
    if stat.S_ISDIR(found.st_mode):
        return (stat.S_IFDIR, found.st_dev, found.st_ino)
    return (
        stat.S_IFMT(found.st_mode),
        found.st_dev,
        found.st_ino,
        found.st_size,
        found.st_mtime_ns,
        found.st_ctime_ns,
    )


class _Probe:
    """The paths one reading consulted, each with its signature when consulted."""

    def __init__(self) -> None:
        self.seen: dict[str, tuple[int, ...] | None] = {}

    def _look(self, path: str) -> tuple[int, ...] | None:
        if path not in self.seen:
            self.seen[path] = _signature(path)
        return self.seen[path]

    def isdir(self, path: str) -> bool:
        found = self._look(path)
        return found is not None and found[0] == stat.S_IFDIR

    def isfile(self, path: str) -> bool:
        found = self._look(path)
        return found is not None and found[0] == stat.S_IFREG

    def read(self, path: str) -> str | None:
        # Looked at before the read: a change after it shows at the next check.
        if not self.isfile(path):
            return None
        return _read_text(path)

    def unchanged(self) -> bool:
        for path, seen in self.seen.items():
            if seen is None:
                # Asked without an exception to make: most paths looked at are
                # the ".git" a folder and its parents don't have.
                if os.access(path, os.F_OK):
                    return False
            elif _signature(path) != seen:
                return False
        return True


def _read_text(path: str) -> str | None:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def _find_git_dir(start: str, probe: _Probe) -> tuple[str, str] | None:
    """(work tree root, git dir) for the repository containing `start`, or None."""
    current = os.path.abspath(start)
    while True:
        dot_git = os.path.join(current, ".git")
        git_dir = None
        if probe.isdir(dot_git):
            git_dir = dot_git
        elif probe.isfile(dot_git):
            # Worktrees and submodules: ".git" is a file "gitdir: <path>",
            # relative to the directory holding that file.
            content = probe.read(dot_git) or ""
            first = content.strip().splitlines()[0] if content.strip() else ""
            if first.startswith("gitdir:"):
                target = first[len("gitdir:") :].strip()
                git_dir = os.path.normpath(os.path.join(current, target))
        if git_dir is not None and probe.isfile(os.path.join(git_dir, "HEAD")):
            return current, git_dir
        parent = os.path.dirname(current)
        if parent == current:
            return None
        current = parent


def _common_dir(git_dir: str, probe: _Probe) -> str:
    content = probe.read(os.path.join(git_dir, "commondir"))
    if content is None or not content.strip():
        return git_dir
    return os.path.normpath(os.path.join(git_dir, content.strip()))


def _packed_ref(common_dir: str, ref: str, probe: _Probe) -> str | None:
    content = probe.read(os.path.join(common_dir, "packed-refs"))
    if content is None:
        return None
    for line in content.splitlines():
        # "#" starts the header, "^" lines hold peeled tag targets.
        if not line or line[0] in "#^":
            continue
        sha, _, name = line.partition(" ")
        if name.strip() == ref:
            return sha.strip()
    return None


def _resolve_ref(
    git_dir: str, common_dir: str, ref: str, probe: _Probe, depth: int = 0
) -> str | None:
    if depth > _MAX_SYMREF_DEPTH or not ref.startswith("refs/") or ".." in ref:
        raise _Unparsable(ref)
    first = git_dir if ref.startswith(_PER_WORKTREE_PREFIXES) else common_dir
    for base in dict.fromkeys((first, git_dir, common_dir)):
        content = probe.read(os.path.join(base, *ref.split("/")))
        if content is not None:
            return _parse_ref_value(git_dir, common_dir, content, probe, depth)
    packed = _packed_ref(common_dir, ref, probe)
    if packed is not None:
        if not _SHA_RE.fullmatch(packed):
            raise _Unparsable(packed)
        return packed
    # A branch with no commit yet (fresh repository): nothing to report.
    return None


def _parse_ref_value(
    git_dir: str, common_dir: str, content: str, probe: _Probe, depth: int
) -> str | None:
    value = content.strip()
    if value.startswith("ref:"):
        return _resolve_ref(git_dir, common_dir, value[len("ref:") :].strip(), probe, depth + 1)
    if _SHA_RE.fullmatch(value):
        return value
    raise _Unparsable(value)


def _sha_from_files(git_dir: str, probe: _Probe) -> str | None:
    if probe.isdir(os.path.join(git_dir, "reftable")):
        # The reftable format is binary; leave it to git itself.
        raise _Unparsable("reftable")
    head = probe.read(os.path.join(git_dir, "HEAD"))
    if head is None:
        raise _Unparsable("HEAD")
    return _parse_ref_value(git_dir, _common_dir(git_dir, probe), head, probe, 0)


def _sha_from_git_cli(work_tree: str) -> str | None:
    git = shutil.which("git")
    if git is None:
        return None
    result = subprocess.run(
        [git, "rev-parse", "--verify", "--quiet", "HEAD"],
        cwd=work_tree,
        capture_output=True,
        timeout=_GIT_TIMEOUT,
        stdin=subprocess.DEVNULL,
    )
    if result.returncode != 0:
        return None
    sha = result.stdout.decode("ascii", "replace").strip()
    return sha if _SHA_RE.fullmatch(sha) else None


# (start folder, the files consulted, the answer) of the last reading from files.
_last: tuple[str, _Probe, str | None] | None = None


def current_commit_sha(path: str | os.PathLike[str] | None = None) -> str | None:
    """Commit of HEAD for the work tree containing `path` (default: cwd), or None."""
    global _last
    try:
        start = os.path.abspath(os.fspath(path) if path is not None else os.getcwd())
        last = _last
        if last is not None and last[0] == start and last[1].unchanged():
            return last[2]
        probe = _Probe()
        found = _find_git_dir(start, probe)
        if found is None:
            _last = (start, probe, None)
            return None
        work_tree, git_dir = found
        try:
            sha = _sha_from_files(git_dir, probe)
        except _Unparsable:
            return _sha_from_git_cli(work_tree)  # not kept: git may read more than we know
        _last = (start, probe, sha)
        return sha
    except Exception:
        return None


def __getattr__(name: str):
    # PEP 562: COMMIT_SHA reflects the working directory at the time it is read.
    if name == "COMMIT_SHA":
        return current_commit_sha()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
