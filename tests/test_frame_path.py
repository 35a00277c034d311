"""The frame path: canonical source file relative to the canonical working directory, then the line.

A name the system cannot resolve fails the event; the host's lenient setting (t.lenient_frame_path
here) names it as well as it can instead. tests/test_frame_path_exact.py holds the results against
realpath itself over hostile file systems, and the system calls they take.
"""

import errno
import os
import sys

import pytest

from orvo import _orvo_testing as t
from support.code import replace_code

SOURCE = "import sys\nfrom orvo import _orvo_testing as t\n\ndef where():\n    return t.frame_path(sys._getframe())\n"
LINE = 5


def write_module(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(SOURCE)
    return path


def where_in(filename):
    """The probe compiled as if imported from `filename` (a str, absolute or relative)."""
    namespace = {}
    exec(compile(SOURCE, filename, "exec"), namespace)
    return namespace["where"]


@pytest.fixture
def tree(tmp_path):
    root = tmp_path.resolve()
    write_module(root / "app" / "pkg" / "views.py")
    write_module(root / "app2" / "x.py")
    write_module(root / "outside" / "lib.py")
    return root


@pytest.mark.parametrize(
    "cwd, file, expected",
    [
        ("app", "app/pkg/views.py", "pkg/views.py"),
        ("app/pkg", "app/pkg/views.py", "views.py"),
        ("app", "outside/lib.py", "{root}/outside/lib.py"),
        ("app", "app2/x.py", "{root}/app2/x.py"),  # a sibling whose name starts like the cwd
        ("app/pkg", "app/pkg/../pkg/./views.py", "views.py"),
        ("app/pkg", "app//pkg///views.py", "views.py"),
    ],
)
def test_inside_and_outside_the_working_directory(tree, monkeypatch, cwd, file, expected):
    monkeypatch.chdir(tree / cwd)
    where = where_in(os.path.join(str(tree), file))
    assert where() == expected.format(root=tree) + ":%d" % LINE


@pytest.mark.parametrize(
    "cwd, file, expected",
    [
        ("app/pkg", "views.py", "views.py"),
        ("app/pkg", "./views.py", "views.py"),
        ("app/pkg", "../pkg/views.py", "views.py"),
        ("app/pkg", "../../outside/lib.py", "{root}/outside/lib.py"),
        ("app", "pkg//./views.py", "pkg/views.py"),
    ],
)
def test_relative_names_are_joined_to_the_working_directory(tree, monkeypatch, cwd, file, expected):
    monkeypatch.chdir(tree / cwd)
    assert where_in(file)() == expected.format(root=tree) + ":%d" % LINE


def test_dot_dot_stops_at_the_root(tree, monkeypatch):
    monkeypatch.chdir(tree)
    ups = "/.." * (len(tree.parts) + 2)
    assert where_in(ups + str(tree / "outside" / "lib.py"))() == "outside/lib.py:%d" % LINE


def test_symlinked_working_directory_still_gives_relative_paths(tree, monkeypatch):
    (tree / "link").symlink_to(tree / "app")
    monkeypatch.chdir(tree / "link")
    assert where_in(str(tree / "link" / "pkg" / "views.py"))() == "pkg/views.py:%d" % LINE
    assert where_in(str(tree / "app" / "pkg" / "views.py"))() == "pkg/views.py:%d" % LINE


def test_symlink_inside_pointing_out_gives_the_targets_absolute_path(tree, monkeypatch):
    (tree / "app" / "escape.py").symlink_to(tree / "outside" / "lib.py")
    monkeypatch.chdir(tree / "app")
    assert where_in(str(tree / "app" / "escape.py"))() == "%s/outside/lib.py:%d" % (tree, LINE)


def test_links_that_change_between_events_are_seen(tree, monkeypatch):
    monkeypatch.chdir(tree)
    link = tree / "app" / "current.py"
    link.symlink_to(tree / "app" / "pkg" / "views.py")
    through_link = where_in(str(link))
    assert through_link() == "app/pkg/views.py:%d" % LINE
    link.unlink()
    link.symlink_to(tree / "outside" / "lib.py")
    assert through_link() == "outside/lib.py:%d" % LINE
    # A directory with no link in its name, then a link put in its place.
    plain = where_in(str(tree / "app" / "pkg" / "views.py"))
    assert plain() == "app/pkg/views.py:%d" % LINE
    (tree / "app" / "pkg").rename(tree / "app" / "moved")
    write_module(tree / "elsewhere" / "views.py")
    (tree / "app" / "pkg").symlink_to(tree / "elsewhere")
    assert plain() == "elsewhere/views.py:%d" % LINE
    # A file gone behind a link.
    (tree / "elsewhere" / "views.py").unlink()
    with pytest.raises(FileNotFoundError, match=r"^No such file or directory \(os error 2\)$"):
        plain()
    assert lenient(plain) == "elsewhere/views.py:%d" % LINE


def test_a_fifo_is_named_not_opened(tree, monkeypatch):
    # Opening a FIFO for reading would wait for a writer.
    monkeypatch.chdir(tree)
    os.mkfifo(str(tree / "app" / "pipe.py"))
    assert where_in(str(tree / "app" / "pipe.py"))() == "app/pipe.py:%d" % LINE


def test_no_descriptor_is_left_open_nor_needed(tree, monkeypatch):
    resource = pytest.importorskip("resource")
    monkeypatch.chdir(tree)
    where = where_in(str(tree / "app" / "pkg" / "views.py"))
    open_before = sorted(os.listdir("/proc/self/fd"))
    for _ in range(20):
        where()
    assert sorted(os.listdir("/proc/self/fd")) == open_before
    # A process with every descriptor in use gets the same path.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(int(fd) for fd in open_before) + 1, hard))
    held = []
    try:
        with pytest.raises(OSError, match="Too many open files"):
            while True:
                held.append(os.dup(0))
        found = where()
    finally:
        for fd in held:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert found == "app/pkg/views.py:%d" % LINE


def test_root_working_directory_drops_the_leading_slash(tree, monkeypatch):
    monkeypatch.chdir("/")
    assert where_in(str(tree / "outside" / "lib.py"))() == "%s/outside/lib.py:%d" % (str(tree)[1:], LINE)


def test_relative_co_filename_resolves_against_the_working_directory(tree, monkeypatch):
    monkeypatch.chdir(tree / "app")
    where = where_in("pkg/views.py")
    assert where() == "pkg/views.py:%d" % LINE
    # Resolved afresh: from elsewhere the same name points at another file,
    # here one that does not exist.
    monkeypatch.chdir(tree)
    with pytest.raises(FileNotFoundError):
        where()
    assert lenient(where) == "pkg/views.py:%d" % LINE


def test_working_directory_change_between_events(tree, monkeypatch):
    where = where_in(str(tree / "app" / "pkg" / "views.py"))
    monkeypatch.chdir(tree / "app")
    first = where()
    monkeypatch.chdir(tree / "app" / "pkg")
    second = where()
    monkeypatch.chdir(tree / "outside")
    third = where()
    assert (first, second, third) == (
        "pkg/views.py:%d" % LINE,
        "views.py:%d" % LINE,
        "%s/app/pkg/views.py:%d" % (tree, LINE),
    )


def test_the_line_is_the_one_running():
    here, line = t.frame_path(sys._getframe()), sys._getframe().f_lineno
    assert here.endswith(":%d" % line)


@pytest.mark.parametrize("strip_line_table", [False, True])
def test_the_line_is_the_text_of_f_lineno(tree, monkeypatch, strip_line_table):
    monkeypatch.chdir(tree)
    namespace = {"sys": sys, "t": t}
    source = "def where():\n    f = sys._getframe()\n    return f.f_lineno, t.frame_path(f)\n"
    exec(compile(source, str(tree / "outside" / "lib.py"), "exec"), namespace)
    where = namespace["where"]
    if strip_line_table:  # from 3.10 on the line then reads as None
        table = "co_linetable" if hasattr(where.__code__, "co_linetable") else "co_lnotab"
        where.__code__ = replace_code(where.__code__, **{table: b""})
    line, path = where()
    assert path == "outside/lib.py:%s" % (line,)


# A probe that gives its frame, for the lenient setting's path of it.
FRAME_SOURCE = "import sys\n\n\ndef where():\n    return sys._getframe()\n"


def frame_in(filename):
    namespace = {}
    exec(compile(FRAME_SOURCE, filename, "exec"), namespace)
    return namespace["where"]()


def lenient(where):
    """The probe's frame path under the host's lenient setting."""
    return t.lenient_frame_path(frame_in(where.__code__.co_filename))


# Each name fails the event with the error realpath gives, by its number; the
# lenient setting names it by its nearest ancestor that resolves, then the rest.
@pytest.mark.parametrize(
    "name, error, number, named",
    [
        ("missing.py", FileNotFoundError, errno.ENOENT, "missing.py"),
        ("<stdin>", FileNotFoundError, errno.ENOENT, "<stdin>"),
        ("", FileNotFoundError, errno.ENOENT, ""),
        ("/nonexistent-orvo-dir/cell.py", FileNotFoundError, errno.ENOENT, "/nonexistent-orvo-dir/cell.py"),
        ("app2/x.py/inner.py", OSError, errno.ENOTDIR, "app2/x.py/inner.py"),  # inside a file, as in a zip archive
        ("a" * 5000, OSError, errno.ENAMETOOLONG, "a" * 5000),  # longer than the system takes
        ("loop_a/x.py", OSError, errno.ELOOP, "loop_a/x.py"),
        ("app/pkg/gone/../views.py", FileNotFoundError, errno.ENOENT, "app/pkg/views.py"),
        ("{root}/link/../nowhere/m.py", FileNotFoundError, errno.ENOENT, "app/nowhere/m.py"),
    ],
)
def test_a_file_that_cannot_be_canonicalised(tree, monkeypatch, name, error, number, named):
    (tree / "link").symlink_to(tree / "app" / "pkg")
    (tree / "loop_a").symlink_to(tree / "loop_b")
    (tree / "loop_b").symlink_to(tree / "loop_a")
    monkeypatch.chdir(tree)
    where = where_in(name.format(root=tree))
    with pytest.raises(OSError) as failed:
        where()
    assert type(failed.value) is error
    assert failed.value.args == ("%s (os error %d)" % (os.strerror(number), number),)
    assert t.lenient_frame_path(frame_in(name.format(root=tree))) == named + ":%d" % LINE


def test_a_file_deleted_since_it_was_loaded(tree, monkeypatch):
    monkeypatch.chdir(tree)
    where = where_in(str(tree / "outside" / "lib.py"))
    assert where() == "outside/lib.py:%d" % LINE
    (tree / "outside" / "lib.py").unlink()
    with pytest.raises(FileNotFoundError):
        where()
    assert lenient(where) == "outside/lib.py:%d" % LINE
    (tree / "outside").rmdir()
    with pytest.raises(FileNotFoundError):
        where()
    assert lenient(where) == "outside/lib.py:%d" % LINE


def test_deleted_working_directory(tree, monkeypatch):
    absolute = where_in(str(tree / "outside" / "lib.py"))
    relative = where_in("pkg/views.py")
    gone = tree / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    # The file is resolved first: a relative one has no directory to start from.
    with pytest.raises(RuntimeError, match=r"^Current directory is invalid: No such file or directory \(os error 2\)$"):
        absolute()
    with pytest.raises(FileNotFoundError, match=r"^No such file or directory \(os error 2\)$"):
        relative()
    # Lenient: names are left unrelativised.
    assert lenient(absolute) == "%s/outside/lib.py:%d" % (tree, LINE)
    assert lenient(relative) == "pkg/views.py:%d" % LINE


def test_non_utf8_bytes_of_the_canonical_path_show_as_replacement(tree, monkeypatch):
    raw = os.path.join(os.fsencode(str(tree)), b"caf\xff")
    os.mkdir(raw)
    with open(os.path.join(raw, b"m.py"), "w") as f:
        f.write(SOURCE)
    (tree / "plain").symlink_to(os.fsdecode(raw))
    monkeypatch.chdir(tree / "app")
    # The name as loaded is valid UTF-8; only its resolution holds the bad byte.
    assert where_in(str(tree / "plain" / "m.py"))() == "%s/caf\ufffd/m.py:%d" % (tree, LINE)


def test_co_filename_that_is_no_utf8_fails_with_the_encoding_error(tree, monkeypatch):
    # A name the file system gave as bytes that are no UTF-8 comes in with lone
    # surrogates (surrogateescape): the interpreter's encoding error. Lenient,
    # the file is found by its bytes.
    raw = os.path.join(os.fsencode(str(tree)), b"bad\xff")
    os.mkdir(raw)
    os.symlink(os.fsencode(str(tree / "outside")), os.path.join(raw, b"lnk"))
    monkeypatch.chdir(tree)
    for name in (os.fsdecode(raw) + "/lnk/lib.py", "odd\ud800.py"):
        with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
            where_in(name)()
    assert t.lenient_frame_path(frame_in(os.fsdecode(raw) + "/lnk/lib.py")) == "outside/lib.py:%d" % LINE
    assert t.lenient_frame_path(frame_in(os.fsdecode(raw) + "/m.py")) == "bad\ufffd/m.py:%d" % LINE
    # A surrogate that no byte gave names no file, and still shows.
    assert t.lenient_frame_path(frame_in("odd\ud800.py")) == "odd\ufffd\ufffd\ufffd.py:%d" % LINE


def test_co_filename_with_a_nul_is_refused_not_cut(tree, monkeypatch):
    monkeypatch.chdir(tree)
    namespace = {}
    exec(compile(FRAME_SOURCE, "outside/lib.py", "exec"), namespace)
    where = namespace["where"]
    where.__code__ = replace_code(where.__code__, co_filename="outside/lib.py\0.missing")
    frame = where()
    with pytest.raises(OSError, match=r"^Invalid argument \(os error 22\)$") as failed:
        t.frame_path(frame)
    assert type(failed.value) is OSError
    assert t.lenient_frame_path(frame) == "outside/lib.py\0.missing:%d" % LINE


def test_not_a_frame():
    with pytest.raises(TypeError, match=r"^'int' object cannot be converted to 'PyFrame'$"):
        t.frame_path(1)


def test_no_reference_is_kept(tree, monkeypatch):
    monkeypatch.chdir(tree)
    where = where_in(str(tree / "outside" / "lib.py"))
    code = where.__code__
    watched = [code, code.co_filename]
    where()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(50):
        where()
    (tree / "outside" / "lib.py").unlink()
    for _ in range(50):
        try:
            where()
        except FileNotFoundError:
            pass
    assert [sys.getrefcount(o) for o in watched] == before
