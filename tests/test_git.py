"""orvo.git: the current commit, read from the checkout's files."""

import os
import shutil
import subprocess
import sys

import pytest

from orvo import git

SHA_A = "a" * 40
SHA_B = "0123456789abcdef0123456789abcdef01234567"


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


@pytest.fixture
def repo(tmp_path):
    """A checkout with HEAD on branch main, and a subdirectory to start from."""
    (tmp_path / "src" / "pkg").mkdir(parents=True)
    write(tmp_path / ".git" / "HEAD", "ref: refs/heads/main\n")
    return tmp_path


def test_loose_ref_found_from_a_subdirectory(repo):
    write(repo / ".git" / "refs" / "heads" / "main", SHA_A + "\n")
    assert git.current_commit_sha(str(repo / "src" / "pkg")) == SHA_A


def test_packed_ref(repo):
    write(
        repo / ".git" / "packed-refs",
        "# pack-refs with: peeled fully-peeled sorted\n%s refs/heads/main\n^%s\n" % (SHA_B, SHA_A),
    )
    assert git.current_commit_sha(str(repo)) == SHA_B


def test_loose_ref_wins_over_packed(repo):
    write(repo / ".git" / "packed-refs", "%s refs/heads/main\n" % SHA_B)
    write(repo / ".git" / "refs" / "heads" / "main", SHA_A)
    assert git.current_commit_sha(str(repo)) == SHA_A


def test_detached_head(repo):
    write(repo / ".git" / "HEAD", SHA_B.upper() + "\n")
    assert git.current_commit_sha(str(repo)) == SHA_B


def test_symbolic_ref_chain(repo):
    write(repo / ".git" / "refs" / "heads" / "main", "ref: refs/heads/other\n")
    write(repo / ".git" / "refs" / "heads" / "other", SHA_A)
    assert git.current_commit_sha(str(repo)) == SHA_A


def test_worktree_gitdir_file_with_common_dir(tmp_path):
    main = tmp_path / "main"
    write(main / ".git" / "packed-refs", "%s refs/heads/feature\n" % SHA_B)
    write(main / ".git" / "worktrees" / "wt" / "HEAD", "ref: refs/heads/feature\n")
    write(main / ".git" / "worktrees" / "wt" / "commondir", "../..\n")
    write(tmp_path / "wt" / ".git", "gitdir: ../main/.git/worktrees/wt\n")
    assert git.current_commit_sha(str(tmp_path / "wt")) == SHA_B


@pytest.mark.parametrize(
    "head",
    [
        "ref: refs/heads/missing\n",  # unborn branch
        "ref: ../../../etc/passwd\n",  # outside refs/
        "ref: refs/../../HEAD\n",
        "ref: refs/heads/loop\n",
        "not a sha\n",
        "",
    ],
)
def test_unresolvable_head_gives_none(repo, head):
    write(repo / ".git" / "HEAD", head)
    write(repo / ".git" / "refs" / "heads" / "loop", "ref: refs/heads/loop\n")
    assert git.current_commit_sha(str(repo)) is None


def test_broken_gitdir_file_gives_none(tmp_path):
    write(tmp_path / ".git", "gitdir: ./nowhere\n")
    assert git.current_commit_sha(str(tmp_path)) is None


@pytest.mark.skipif(shutil.which("git") is None, reason="needs git to make a real repository")
@pytest.mark.parametrize("pack", [False, True])
def test_agrees_with_git_and_commit_sha_is_computed_at_import(tmp_path, pack):
    env = dict(
        os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@t"
    )

    def run(*args):
        return subprocess.run(
            ("git",) + args, cwd=str(tmp_path), env=env, check=True, stdout=subprocess.PIPE, universal_newlines=True
        ).stdout.strip()

    run("init", "-q")
    run("commit", "-q", "--allow-empty", "-m", "one")
    if pack:
        run("pack-refs", "--all")
    expected = run("rev-parse", "HEAD")
    code = "import orvo.git; print(orvo.git.COMMIT_SHA)"
    out = subprocess.run(
        [sys.executable, "-c", code], cwd=str(tmp_path), check=True, stdout=subprocess.PIPE, universal_newlines=True
    ).stdout.strip()
    assert out == expected
