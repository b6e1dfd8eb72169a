"""File modes and trust: what pemu creates only its owner can read, and a
pending folder or file is read back as ours only when nobody else could have
put it there."""

from __future__ import annotations

import logging
import os
import stat
from typing import Any

logger = logging.getLogger("pemu")


# Traces hold the program's locals: what pemu creates only its owner can read,
# whatever the umask. What exists already keeps its mode.
_PRIVATE_FOLDER = 0o700
_PRIVATE_FILE = 0o600


def _make_private_folder(folder: str) -> bool:
    """Creates `folder` (and its parents) readable by its owner only; False when it
    was there already."""
    if os.path.isdir(folder):
        return False
    parent = os.path.dirname(folder)
    if parent and parent != folder:
        os.makedirs(parent, exist_ok=True)
    try:
        os.mkdir(folder, _PRIVATE_FOLDER)
    except FileExistsError:
        return False  # made by a concurrent save meanwhile
    os.chmod(folder, _PRIVATE_FOLDER)  # mkdir's mode went through the umask
    return True


def _create_private_file(path: str) -> None:
    """Creates an empty file at `path` readable by its owner only, unless there is
    one. SQLite takes an empty file as a new database and gives its -wal and -shm
    files the database's mode."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, _PRIVATE_FILE)
    except FileExistsError:
        return
    try:
        os.fchmod(fd, _PRIVATE_FILE)
    finally:
        os.close(fd)


def _prepare_folder(db_path: str) -> None:
    """Creates the database's folder; a folder of our own gets a .gitignore of '*'."""
    folder = os.path.dirname(os.path.abspath(db_path))
    created = _make_private_folder(folder)
    # Only folders we made, or our own ".pemu" folder: a .gitignore of "*" in a
    # folder the user chose (e.g. the project root) would hide their files.
    if created or os.path.basename(folder) == ".pemu":
        _write_gitignore(folder)


def _write_gitignore(folder: str) -> None:
    try:
        with open(os.path.join(folder, ".gitignore"), "x", encoding="utf-8") as f:
            f.write("*\n")
    except OSError:
        pass  # already there (maybe written by a concurrent save), or not writable


class UntrustedFolder(OSError):
    """A pending folder that is not ours alone: nothing is written to or read from it."""


# Folders and files already warned about, so that a refusal is said once.
_warned: set[str] = set()


def _warn_once(path: str, message: str, *args: Any) -> None:
    if path not in _warned:
        _warned.add(path)
        logger.warning(message, *args)


def _folder_distrust(folder: str) -> str | None:
    """Why the pending folder can't be trusted, or None when it is ours: a real
    folder (not a symbolic link) of this user that nobody else can write to.
    Traces read from it go into the database as ours."""
    try:
        info = os.lstat(folder)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(info.st_mode):
        return "it is a symbolic link"
    if not stat.S_ISDIR(info.st_mode):
        return "it is not a folder"
    if info.st_uid != os.getuid():
        return "it belongs to another user"
    if info.st_mode & 0o022:
        return "others can write to it"
    return None


def _file_distrust(path: str) -> str | None:
    """Why a pending file isn't ours: pemu writes regular files of this user that
    nobody else can read. Files that came otherwise (e.g. with a cloned
    repository) are not imported."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(info.st_mode):
        return "it is not a regular file"
    if info.st_uid != os.getuid():
        return "it belongs to another user"
    if info.st_mode & 0o077:
        return "others can read or write it, so pemu did not write it"
    return None


def _check_folder(folder: str) -> None:
    """Raises UntrustedFolder when the pending folder isn't ours alone."""
    why = _folder_distrust(folder)
    if why is not None:
        raise UntrustedFolder(f"pending folder {folder} refused: {why}")


def _trusted(path: str) -> bool:
    why = _file_distrust(path)
    if why is None:
        return True
    _warn_once(path, "pending file %s ignored: %s", path, why)
    return False
