"""The commit checked out where the program runs, read from the git files directly (no git command)."""

import os
import re

_SHA = re.compile(r"\A(?:[0-9a-f]{40}|[0-9a-f]{64})\Z")
_MAX_LINKS = 10


def _read(path, limit=4096):
    try:
        with open(path, "rb") as f:
            return f.read(limit).decode("utf-8", "replace").strip()
    except (OSError, ValueError):
        return None


def find_git_dir(start):
    """The git directory of the checkout that holds `start`, or None."""
    directory = os.path.abspath(start)
    while True:
        candidate = os.path.join(directory, ".git")
        if os.path.isdir(candidate):
            return candidate
        if os.path.isfile(candidate):
            # Worktrees and submodules: ".git" is a file "gitdir: <path>".
            text = _read(candidate)
            if text and text.startswith("gitdir:"):
                target = text[len("gitdir:") :].strip()
                target = os.path.normpath(os.path.join(directory, target))
                if os.path.isdir(target):
                    return target
            return None
        parent = os.path.dirname(directory)
        if parent == directory:
            return None
        directory = parent


def _common_dir(git_dir):
    # A linked worktree keeps HEAD itself but shares refs with the main repository.
    text = _read(os.path.join(git_dir, "commondir"))
    if not text:
        return git_dir
    common = os.path.normpath(os.path.join(git_dir, text))
    return common if os.path.isdir(common) else git_dir


def _safe_ref(name):
    # Only names below refs/: never a path outside the git directory.
    if not name.startswith("refs/") or "\\" in name or "\0" in name:
        return False
    return all(part not in ("", ".", "..") for part in name.split("/"))


def _packed_ref(common_dir, name):
    text = _read(os.path.join(common_dir, "packed-refs"), limit=64 * 1024 * 1024)
    if not text:
        return None
    for line in text.splitlines():
        if line.startswith(("#", "^")):
            continue
        sha, _, ref = line.partition(" ")
        if ref.strip() == name:
            return sha.strip()
    return None


def resolve_head(git_dir):
    """The commit sha that HEAD of `git_dir` names, or None (unborn branch, odd files)."""
    common_dir = _common_dir(git_dir)
    value = _read(os.path.join(git_dir, "HEAD"))
    for _ in range(_MAX_LINKS):
        if not value:
            return None
        if not value.startswith("ref:"):
            sha = value.lower()
            return sha if _SHA.match(sha) else None
        name = value[len("ref:") :].strip()
        if not _safe_ref(name):
            return None
        value = _read(os.path.join(git_dir, *name.split("/")))
        if value is None and common_dir != git_dir:
            value = _read(os.path.join(common_dir, *name.split("/")))
        if value is None:
            value = _packed_ref(common_dir, name)
    return None


def current_commit_sha(start=None):
    """The commit of the checkout that holds `start` (default: the working directory), or None."""
    try:
        git_dir = find_git_dir(os.getcwd() if start is None else start)
        return resolve_head(git_dir) if git_dir else None
    except (OSError, ValueError):
        return None


COMMIT_SHA = current_commit_sha()
