import os
import shutil
import subprocess

import pemu.git
import pytest

pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="git CLI not installed")


@pytest.fixture
def git_env(tmp_path, monkeypatch):
    """Environment in which git works the same on any machine, without user config."""
    home = tmp_path / "home"
    home.mkdir()
    env = {
        "HOME": str(home),
        "GIT_CONFIG_NOSYSTEM": "1",
        "GIT_CONFIG_GLOBAL": os.devnull,
        "GIT_AUTHOR_NAME": "Pemu Test",
        "GIT_AUTHOR_EMAIL": "test@example.invalid",
        "GIT_COMMITTER_NAME": "Pemu Test",
        "GIT_COMMITTER_EMAIL": "test@example.invalid",
    }
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    return env


def git(cwd, *args):
    result = subprocess.run(
        [
            "git",
            "-c",
            "user.name=Pemu Test",
            "-c",
            "user.email=test@example.invalid",
            "-c",
            "init.defaultBranch=main",
            "-c",
            "commit.gpgsign=false",
            *args,
        ],
        cwd=cwd,
        capture_output=True,
        text=True,
        check=True,
    )
    return result.stdout.strip()


def commit(repo, name):
    (repo / name).write_text(name)
    git(repo, "add", name)
    git(repo, "commit", "-q", "-m", name)
    return git(repo, "rev-parse", "HEAD")


@pytest.fixture
def repo(tmp_path, git_env):
    path = tmp_path / "repo"
    path.mkdir()
    git(path, "init", "-q")
    return path


def sha_seen_from(monkeypatch, directory):
    monkeypatch.chdir(directory)
    return pemu.git.COMMIT_SHA


def test_loose_branch_ref(repo, monkeypatch):
    commit(repo, "a")
    expected = commit(repo, "b")
    assert (repo / ".git" / "refs" / "heads" / "main").exists()
    assert sha_seen_from(monkeypatch, repo) == expected
    assert pemu.git.current_commit_sha(repo) == expected


def test_found_from_a_subdirectory(repo, monkeypatch):
    expected = commit(repo, "a")
    sub = repo / "x" / "y"
    sub.mkdir(parents=True)
    assert sha_seen_from(monkeypatch, sub) == expected


def test_nested_branch_name(repo, monkeypatch):
    commit(repo, "a")
    git(repo, "checkout", "-q", "-b", "feature/deep/name")
    expected = commit(repo, "b")
    assert sha_seen_from(monkeypatch, repo) == expected


def test_packed_ref(repo, monkeypatch):
    expected = commit(repo, "a")
    git(repo, "pack-refs", "--all")
    assert not (repo / ".git" / "refs" / "heads" / "main").exists()
    assert expected in (repo / ".git" / "packed-refs").read_text()
    assert sha_seen_from(monkeypatch, repo) == expected


def test_packed_refs_with_annotated_tags(repo, monkeypatch):
    first = commit(repo, "a")
    git(repo, "tag", "-a", "v1", "-m", "v1")
    git(repo, "checkout", "-q", "-b", "other")
    expected = commit(repo, "b")
    git(repo, "pack-refs", "--all")
    assert "^" + first in (repo / ".git" / "packed-refs").read_text()
    assert sha_seen_from(monkeypatch, repo) == expected


def test_detached_head(repo, monkeypatch):
    first = commit(repo, "a")
    commit(repo, "b")
    git(repo, "checkout", "-q", "--detach", first)
    assert (repo / ".git" / "HEAD").read_text().strip() == first
    assert sha_seen_from(monkeypatch, repo) == first


def test_linked_worktree(repo, tmp_path, monkeypatch):
    main_sha = commit(repo, "a")
    worktree = tmp_path / "wt"
    git(repo, "worktree", "add", "-q", "-b", "side", str(worktree))
    side_sha = commit(worktree, "b")
    assert (worktree / ".git").is_file()
    assert side_sha != main_sha
    assert sha_seen_from(monkeypatch, worktree) == side_sha
    assert sha_seen_from(monkeypatch, repo) == main_sha
    # Branch refs of a linked worktree live in the common directory, also packed.
    git(repo, "pack-refs", "--all")
    assert sha_seen_from(monkeypatch, worktree) == side_sha


def test_empty_repository(repo, monkeypatch):
    assert sha_seen_from(monkeypatch, repo) is None


def test_not_a_repository(tmp_path, monkeypatch):
    plain = tmp_path / "plain"
    plain.mkdir()
    if subprocess.run(["git", "rev-parse"], cwd=plain, capture_output=True).returncode == 0:
        pytest.skip("tmp_path is itself inside a git work tree")
    assert sha_seen_from(monkeypatch, plain) is None


def test_read_at_access_time(repo, tmp_path, monkeypatch):
    expected = commit(repo, "a")
    assert sha_seen_from(monkeypatch, repo) == expected
    later = commit(repo, "b")
    assert later == pemu.git.COMMIT_SHA


def _checkout_new_branch(repo, subdir):
    git(repo, "checkout", "-q", "-b", "side")
    return commit(repo, "side")


def _pack_refs(repo, subdir):
    git(repo, "pack-refs", "--all")
    return commit(repo, "after-pack")


def _reset_to_first(repo, subdir):
    first = git(repo, "rev-list", "--max-parents=0", "HEAD")
    git(repo, "reset", "-q", "--hard", first)
    return first


def _repository_inside(repo, subdir):
    # A new repository in the folder read from: it is now the one that counts.
    git(subdir, "init", "-q")
    return commit(subdir, "inner")


@pytest.mark.parametrize(
    "change", [_checkout_new_branch, _pack_refs, _reset_to_first, _repository_inside]
)
def test_a_change_between_two_reads_is_seen(repo, monkeypatch, change):
    # Each trace reads the commit again: what git changed in between shows.
    commit(repo, "a")
    commit(repo, "b")
    subdir = repo / "sub"
    subdir.mkdir()
    before = sha_seen_from(monkeypatch, subdir)
    expected = change(repo, subdir)
    assert expected != before
    assert expected == pemu.git.COMMIT_SHA


@pytest.mark.parametrize(
    "head",
    ["ref: refs/heads/../../../etc", "garbage", "0" * 39],
    ids=["escaping-ref", "garbage", "short-sha"],
)
def test_unreadable_files_fall_back_to_git(repo, monkeypatch, head):
    commit(repo, "a")
    (repo / ".git" / "HEAD").write_text(head + "\n")
    # git itself rejects such a HEAD too: the answer is None, and nothing raises.
    assert sha_seen_from(monkeypatch, repo) is None


def test_git_cli_used_when_files_cannot_be_parsed(repo, monkeypatch):
    expected = commit(repo, "a")

    def unparsable(git_dir, probe):
        raise pemu.git._Unparsable("test")

    monkeypatch.setattr(pemu.git, "_sha_from_files", unparsable)
    assert sha_seen_from(monkeypatch, repo) == expected
    monkeypatch.setenv("PATH", "")
    assert pemu.git.COMMIT_SHA is None


def test_unknown_attribute():
    with pytest.raises(AttributeError):
        pemu.git.NOT_THERE  # noqa: B018
