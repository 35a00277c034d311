"""The frame path against a literal reference: realpath on both sides, then relativised.

Every case is checked on hostile file systems (links everywhere, a working directory reached
through one, "/", long and undecodable names, files and directories deleted or renamed between two
events, mounts made over an ancestor of the working directory), and again where openat2 is refused
(ENOSYS, as on old kernels, and EPERM, as under a sandbox), where realpath answers everything.
"""

import ctypes
import errno
import functools
import json
import os
import shutil
import subprocess
import sys

import pytest

from orvo import _orvo_testing as t

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = "import sys\n\n\ndef where():\n    return sys._getframe()\n"
LINE = 5
LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.realpath.restype = ctypes.c_void_p
LIBC.realpath.argtypes = [ctypes.c_char_p, ctypes.c_char_p]


def frame_of(name):
    namespace = {}
    exec(compile(SOURCE, name, "exec"), namespace)
    return namespace["where"]()


def outcome(call):
    """The text, or the exception's type name and arguments."""
    try:
        return call()
    except Exception as error:  # noqa: BLE001 - every failure is compared
        return [type(error).__name__, list(error.args)]


def os_error(number):
    kind = {errno.ENOENT: "FileNotFoundError", errno.EACCES: "PermissionError", errno.EPERM: "PermissionError"}
    return [kind.get(number, "OSError"), ["%s (os error %d)" % (os.strerror(number), number)]]


def realpath_error(name):
    """The error number the system's realpath fails with, or None."""
    buffer = ctypes.create_string_buffer(4096)
    return None if LIBC.realpath(os.fsencode(name), buffer) else ctypes.get_errno()


def reference(name):
    """What the frame path must be, the literal way: realpath of the file, getcwd, realpath of that,
    then the file relative to the directory when inside it."""
    try:
        cwd = os.getcwd()
    except OSError as gone:
        cwd, cwd_error = None, gone.errno
    failed = realpath_error(name) if "\0" not in name else errno.EINVAL
    if failed:
        return os_error(failed)
    if cwd is None:
        message = "Current directory is invalid: %s (os error %d)" % (os.strerror(cwd_error), cwd_error)
        return ["RuntimeError", [message]]
    failed = realpath_error(cwd)
    if failed:
        return os_error(failed)
    file, directory = os.path.realpath(os.fsencode(name)), os.path.realpath(os.fsencode(cwd))
    if directory == b"/":
        file = file[1:]
    elif file == directory or file.startswith(directory + b"/"):
        file = file[len(directory) + 1 :]
    return "%s:%d" % (file.decode("utf-8", "replace"), LINE)


def compare(name):
    """[the frame path, the reference] for a probe compiled under `name`, in the current directory."""
    frame = frame_of(name)
    return [outcome(functools.partial(t.frame_path, frame)), reference(name)]


def make_tree(root):
    """The hostile tree under `root` (canonical): links in and out, chains, loops, long and undecodable names."""

    def write(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(SOURCE)

    for rel in ["app/pkg/views.py", "app2/x.py", "outside/lib.py", "outside/deep/d.py"]:
        write(os.path.join(root, rel))
    links = {
        "app/escape.py": root + "/outside/lib.py",  # a file link pointing out
        "app/inlink.py": "pkg/views.py",  # a relative file link inside
        "app/dirlink": root + "/outside",  # a directory link pointing out
        "app/rel_dirlink": "../outside",
        "app/chain": "dirlink",  # a link to a link
        "app/pkg/up": "..",  # a link to its own parent
        "app/slashes": "//" + root.lstrip("/") + "//app2/",
        "app/dangling": root + "/nowhere",
        "cwdlink": root + "/app",  # the working directory reached through a link
        "loop_a": root + "/loop_b",
        "loop_b": root + "/loop_a",
    }
    for rel, target in links.items():
        os.symlink(target, os.path.join(root, rel))
    raw = os.path.join(os.fsencode(root), b"outside", b"caf\xff")
    os.mkdir(raw)
    with open(os.path.join(raw, b"m.py"), "w") as f:
        f.write(SOURCE)
    os.symlink(raw, os.path.join(os.fsencode(root), b"app", b"plain"))
    # A working directory of some 3900 bytes, a file in it, and a link to it.
    deep = os.path.join(root, "long", *["d%03d" % i + "x" * 196 for i in range(19)])
    write(os.path.join(deep, "mod.py"))
    os.symlink(deep, os.path.join(root, "app", "longlink"))
    return deep


# (working directory under the root, or "/" or "LONG"; the name, with {root}, {rootrel} and {long}).
CASES = [
    ("app", "{root}/app/pkg/views.py"),
    ("app", "pkg/views.py"),
    ("app", "./pkg//../pkg/views.py"),
    ("app/pkg", "../../outside/lib.py"),
    ("app", "{root}/outside/lib.py"),
    ("app", "{root}/app2/x.py"),
    ("app", "escape.py"),
    ("app", "inlink.py"),
    ("app", "dirlink/lib.py"),
    ("app", "{root}/app/dirlink/deep/d.py"),
    ("app", "rel_dirlink/deep/d.py"),
    ("app", "chain/deep/d.py"),
    ("app", "dirlink/../app2/x.py"),  # ".." after a link goes up from its target
    ("app", "{root}/app/dirlink/../app/pkg/views.py"),
    ("app/pkg", "up/pkg/views.py"),
    ("app/pkg", "up/up/up/app/inlink.py"),
    ("app", "slashes/x.py"),
    ("app", "plain/m.py"),  # the result holds a byte that is no UTF-8
    ("cwdlink", "pkg/views.py"),
    ("cwdlink", "{root}/cwdlink/pkg/views.py"),
    ("cwdlink", "{root}/app/escape.py"),
    ("/", "{root}/app/pkg/views.py"),
    ("/", "{rootrel}/app/inlink.py"),
    ("/", "/"),
    ("app", "/"),
    ("LONG", "mod.py"),
    ("LONG", "{long}/mod.py"),
    ("app", "longlink/mod.py"),
    ("app", "pkg/" + "../pkg/" * 700 + "views.py"),  # longer than one walk takes
    ("app", "missing.py"),
    ("app", "dangling"),
    ("app", "dirlink/missing.py"),
    ("app", "escape.py/inner.py"),  # inside a file, as in a zip archive
    ("app", "{root}/loop_a/x.py"),
    ("app", "x" * 300 + ".py"),
    ("app", "<stdin>"),
    ("app", ""),
]


def run_cases(root):
    """[case, [the frame path, the reference]] for each case under `root`."""
    deep = make_tree(root)
    results = []
    for cwd, name in CASES:
        os.chdir(deep if cwd == "LONG" else os.path.join(root, cwd))
        name = name.format(root=root, rootrel=root.lstrip("/"), long=deep)
        results.append([[cwd, name[:80]], compare(name)])
    return results


@pytest.fixture
def root(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return os.path.realpath(str(tmp_path))


def test_every_case_is_realpaths(root):
    for case, (got, expected) in run_cases(root):
        assert got == expected, case


def test_deleted_and_renamed_between_two_events(root, monkeypatch):
    make_tree(root)
    monkeypatch.chdir(os.path.join(root, "app"))
    steps = [
        lambda: None,
        lambda: os.rename(os.path.join(root, "outside"), os.path.join(root, "moved")),  # a link's target renamed
        lambda: os.symlink(os.path.join(root, "moved"), os.path.join(root, "outside")),
        lambda: os.rename(os.path.join(root, "app", "pkg"), os.path.join(root, "app", "pkg2")),
        lambda: os.rename(os.path.join(root, "app"), os.path.join(root, "app_renamed")),  # the working directory
        lambda: os.unlink(os.path.join(root, "moved", "lib.py")),
        lambda: shutil.rmtree(os.path.join(root, "moved", "deep")),
    ]
    names = [
        "pkg/views.py",
        "pkg2/views.py",
        "dirlink/lib.py",
        "dirlink/deep/d.py",
        root + "/app/escape.py",
        root + "/app_renamed/inlink.py",
    ]
    frames = {name: frame_of(name) for name in names}
    for step in steps:
        step()
        for name in names:
            assert outcome(functools.partial(t.frame_path, frames[name])) == reference(name), (step, name)


def test_a_deleted_working_directory(root, monkeypatch):
    gone = os.path.join(root, "gone")
    os.mkdir(gone)
    monkeypatch.chdir(gone)
    os.rmdir(gone)
    for name in ["x.py", os.path.abspath(__file__)]:
        got, expected = compare(name)
        assert got == expected and got[0] in ("FileNotFoundError", "RuntimeError"), name


# Run in a private mount namespace: mounts made after the chdir, over an ancestor of the
# working directory, so that getcwd's text walks elsewhere than the directory the process is in.
MOUNTS = r"""
import ctypes, json, os, sys
sys.path.insert(0, sys.argv[1])
import test_frame_path_exact as m
libc = ctypes.CDLL(None, use_errno=True)

def mount_tmpfs(target):
    if libc.mount(b"none", target.encode(), b"tmpfs", 0, None) != 0:
        raise OSError(ctypes.get_errno(), "mount")

root = os.path.realpath(sys.argv[2])
m.make_tree(root)
results = []

def case(label, setup, names):
    base = os.path.join(root, label, "a")
    os.makedirs(os.path.join(base, "b"))
    with open(os.path.join(base, "b", "hidden.py"), "w") as f:
        f.write(m.SOURCE)
    os.chdir(os.path.join(base, "b"))
    frames = {n: m.frame_of(n.format(root=root)) for n in names}
    mount_tmpfs(base)
    setup(base)
    for n in names:
        name = n.format(root=root)
        results.append([[label, n], [m.outcome(lambda: m.t.frame_path(frames[n])), m.reference(name)],
                        m.outcome(lambda: m.t.lenient_frame_path(frames[n]))])

def link_out(base):
    os.symlink(root + "/outside", os.path.join(base, "b"))

def own_dir(base):
    os.mkdir(os.path.join(base, "b"))
    with open(os.path.join(base, "b", "own.py"), "w") as f:
        f.write(m.SOURCE)

names = ["lib.py", "hidden.py", "own.py", "{root}/outside/lib.py", "{root}/app/pkg/views.py",
         "{root}/link_a/a/b/lib.py", "../b/lib.py"]
case("link_a", link_out, names)
case("own_a", own_dir, names)
case("empty_a", lambda base: None, names)
print(json.dumps(results))
"""


def unshared(*command):
    """The command run in a mount namespace of its own; pytest.skip where none can be made."""
    for prefix in (["unshare", "-m", "--propagation", "private"], ["unshare", "-r", "-m", "--propagation", "private"]):
        if not shutil.which("unshare"):
            break
        probe = subprocess.run(prefix + ["true"], capture_output=True, text=True)
        if probe.returncode == 0:
            return subprocess.run(prefix + list(command), capture_output=True, text=True)
    pytest.skip(
        "this machine lets no process make a mount namespace (unshare -m, as root or in a user "
        "namespace), so mounts over the working directory cannot be made here"
    )


def test_mounts_over_an_ancestor_of_the_working_directory(root):
    done = unshared(sys.executable, "-c", MOUNTS, HERE, root)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    for case, (got, expected), lenient in results:
        assert got == expected, case
        if isinstance(expected, str):
            assert lenient == expected, case
    by_case = {tuple(case): got for case, (got, _), _ in results}
    # getcwd's text now walks through the mounted link to outside/, which holds the working directory.
    assert by_case[("link_a", "{root}/outside/lib.py")] == "lib.py:%d" % LINE
    # realpath takes a relative name on getcwd's text as it stands (it reads no link in it).
    assert by_case[("link_a", "lib.py")] == "%s/link_a/a/b/lib.py:%d" % (root, LINE)
    # The working directory's text walks to nothing: the event fails, lenient names stay absolute.
    assert by_case[("empty_a", "{root}/outside/lib.py")][0] == "FileNotFoundError"
    assert [r[2] for r in results if r[0] == ["empty_a", "{root}/outside/lib.py"]] == [
        "%s/outside/lib.py:%d" % (root, LINE)
    ]


# Run with a seccomp filter that makes openat2 fail with the given error: the whole table again.
REFUSED = r"""
import ctypes, json, os, sys
sys.path.insert(0, sys.argv[1])
import test_frame_path_exact as m

class Filter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint)]

class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Filter))]

OPENAT2 = 437  # the same number on every Linux architecture
code = (Filter * 4)(Filter(0x20, 0, 0, 0),  # load the system call's number
                    Filter(0x15, 0, 1, OPENAT2),  # openat2?
                    Filter(0x06, 0, 0, 0x00050000 | int(sys.argv[3])),  # fail with the error
                    Filter(0x06, 0, 0, 0x7FFF0000))  # allow everything else
libc = ctypes.CDLL(None, use_errno=True)
assert libc.prctl(38, 1, 0, 0, 0) == 0  # no new privileges
program = Program(4, code)
assert libc.prctl(22, 2, ctypes.byref(program), 0, 0) == 0, ctypes.get_errno()
assert libc.syscall(OPENAT2, -100, b"/", None, 0) == -1 and ctypes.get_errno() == int(sys.argv[3])
print(json.dumps(m.run_cases(os.path.realpath(sys.argv[2]))))
"""


@pytest.mark.parametrize("refusal", [errno.ENOSYS, errno.EPERM], ids=["ENOSYS", "EPERM"])
def test_where_openat2_is_refused_realpath_answers(root, refusal):
    done = subprocess.run([sys.executable, "-c", REFUSED, HERE, root, str(refusal)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    for case, (got, expected) in json.loads(done.stdout):
        assert got == expected, case
