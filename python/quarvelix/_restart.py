"""Starting the process again under the library, through `quarvelix run`, which makes the
policy region, passes signals on and removes the region however the process ends: where the
command is found, the command line it is given, and the mark that keeps a process from
starting itself again and again."""

import os
import pathlib
import shutil
import sys

COMMAND_NAME = "quarvelix"
COMMAND_VARIABLE = "QUARVELIX_COMMAND"
# The process id of the process that started itself again. The new process is that
# process's child under `quarvelix run` (which keeps the id when it is executed), or the
# same process when the command executes the program itself.
RESTARTED_VARIABLE = "QUARVELIX_PYTEST_RESTARTED"


def restarted_here():
    """True in the process a restart started: it must not start itself once more."""
    mark = os.environ.get(RESTARTED_VARIABLE)
    return mark is not None and mark in (str(os.getpid()), str(os.getppid()))


def _runnable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def _beside_library():
    """bin/quarvelix of the prefix the control library or this package is installed in
    (make install puts the command there): PREFIX/lib/libquarvelix-control.so, and
    PREFIX/lib/pythonX.Y/site-packages/quarvelix (or dist-packages)."""
    prefixes = []
    library = os.environ.get("QUARVELIX_CONTROL_LIBRARY")
    if library:
        prefixes.append(pathlib.Path(os.path.abspath(library)).parent.parent)
    above = pathlib.Path(os.path.abspath(__file__)).parent.parents
    if (len(above) >= 4 and above[0].name in ("site-packages", "dist-packages") and
            above[1].name.startswith("python") and above[2].name == "lib"):
        prefixes.append(above[3])
    candidates = []
    for prefix in prefixes:
        candidate = str(prefix / "bin" / COMMAND_NAME)
        if candidate not in candidates:
            candidates.append(candidate)
    return candidates


def find_command():
    """(the quarvelix command, None) or (None, the places it was looked for, the
    environment's values quoted). A command named in QUARVELIX_COMMAND is the only one
    tried."""
    given = os.environ.get(COMMAND_VARIABLE)
    if given:
        if _runnable(given):
            return given, None
        return None, ["%s=%r (not an executable file)" % (COMMAND_VARIABLE, given)]
    looked = []
    for candidate in _beside_library():
        if _runnable(candidate):
            return candidate, None
        looked.append(candidate)
    on_path = shutil.which(COMMAND_NAME)
    if on_path:
        return os.path.abspath(on_path), None
    looked.append("%s on PATH (%r)" % (COMMAND_NAME, os.environ.get("PATH", "")))
    return None, looked


def program_argv():
    """The command line this Python was started with, to start it again as it was: the
    same interpreter, its own options, `-m pytest` or the script, and the arguments."""
    original = getattr(sys, "orig_argv", None)  # Python 3.10 and later
    if original:
        return [sys.executable or original[0]] + list(original[1:])
    script = sys.argv[0]
    if os.path.basename(script) == "__main__.py":
        return [sys.executable, "-m", os.path.basename(os.path.dirname(script))] + sys.argv[1:]
    return [sys.executable] + sys.argv


def restart(command, seed):
    """Replaces this process with `quarvelix run --seed SEED -- <this command line>`, the
    environment kept and the restart marked. Returns only by raising OSError."""
    environment = dict(os.environ)
    environment[RESTARTED_VARIABLE] = str(os.getpid())
    argv = [command, "run", "--seed", str(seed), "--"] + program_argv()
    # What this process printed so far must come out before the new one prints.
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(command, argv, environment)
