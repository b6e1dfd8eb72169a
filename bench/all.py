"""Runs the benchmark on every CPython 3.9-3.13, then prints the targets table.

    python bench/all.py                        # full run on all five: half an hour or more
    python bench/all.py --quick                # smoke run on all five
    python bench/all.py --pythons 3.11,3.13 --workloads micro,generators
    python bench/all.py --pythons /opt/py/bin/python3.12 --callgrind

For each interpreter it makes (or reuses) a virtual environment under
~/.cache/pemu-bench/venv-<X.Y> (--venv-dir), installs pemu from this checkout
into it, rebuilt every time so that the measured build is the current tree,
with viztracer, django, matplotlib and msgpack, and runs bench/run.py with it.
Every option it does not know itself goes to run.py. Each run writes
results-<X.Y>.json and slowdown-<X.Y>.png; then bench/targets.py writes
targets.md and targets.png next to them. An interpreter that fails is
reported and the others still run; the exit status is 1 if any failed.
"""

from __future__ import annotations

import argparse
import glob
import os
import re
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
RUN = os.path.join(BENCH_DIR, "run.py")
TARGETS = os.path.join(BENCH_DIR, "targets.py")
DEFAULT_VERSIONS = ("3.9", "3.10", "3.11", "3.12", "3.13")
DEFAULT_VENV_DIR = os.path.join(os.path.expanduser("~"), ".cache", "pemu-bench")
PYENV_GLOB = "/root/.pyenv/versions/{version}*/bin/python3"
# What the modes and workloads need beside pemu (run.py skips what is missing).
BENCH_PACKAGES = ("viztracer", "django", "matplotlib", "msgpack")
VERSION_CHECK = "import sys; print('%d.%d' % sys.version_info[:2]); print(sys.executable)"


class StepFailed(Exception):
    """One step of one interpreter failed; the message says which and why."""


def log(text: str = "") -> None:
    print(text, flush=True)


def interpreter_version(executable: str) -> tuple[str, str] | None:
    """(X.Y, real executable) of an interpreter, or None if it does not run:
    a pyenv shim on PATH exists but fails for a version that is not active."""
    try:
        proc = subprocess.run(
            [executable, "-c", VERSION_CHECK], capture_output=True, text=True, timeout=60
        )
    except (OSError, subprocess.TimeoutExpired):
        return None
    lines = proc.stdout.splitlines()
    if proc.returncode != 0 or len(lines) != 2:
        return None
    return lines[0], lines[1]


def candidates(version: str) -> list[str]:
    """Where python<X.Y> may be: on PATH, then pyenv's versions, newest first."""
    found = []
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        path = os.path.join(folder or ".", f"python{version}")
        if os.access(path, os.X_OK):
            found.append(path)
    # Newest first; "3.1*" would also match 3.10: find_interpreter checks the version.
    pyenv = glob.glob(PYENV_GLOB.format(version=version))
    return found + sorted(pyenv, key=_release_numbers, reverse=True)


def _release_numbers(path: str) -> list[int]:
    release = path.split("/versions/")[1].split("/")[0]
    return [int(n) for n in re.findall(r"\d+", release)]


def find_interpreter(spec: str) -> tuple[str, str]:
    """(X.Y, executable) for "3.11" or a path to an interpreter."""
    if os.sep in spec:
        found = interpreter_version(spec)
        if found is None:
            raise StepFailed(f"{spec} does not run")
        return found
    for path in candidates(spec):
        found = interpreter_version(path)
        if found is not None and found[0] == spec:
            return spec, found[1]
    raise StepFailed(f"no working python{spec} on PATH nor under {PYENV_GLOB.format(version=spec)}")


def run_step(cmd: list[str], what: str, capture: bool = True) -> None:
    """Runs one command; a failure raises StepFailed with the end of its output."""
    proc = subprocess.run(
        cmd,
        stdout=subprocess.PIPE if capture else None,
        stderr=subprocess.STDOUT if capture else None,
        text=True,
    )
    if proc.returncode != 0:
        tail = (proc.stdout or "")[-3000:] if capture else ""
        raise StepFailed(f"{what} failed (exit status {proc.returncode})\n{tail}".rstrip())


def ensure_venv(base_python: str, version: str, venv_dir: str) -> str:
    """The venv's interpreter, made anew if missing, broken (its base was
    removed) or made from another interpreter of the same version."""
    venv = os.path.join(venv_dir, f"venv-{version}")
    python = os.path.join(venv, "bin", "python")
    found = interpreter_version(python) if os.path.exists(python) else None
    if found is not None and found[0] == version and venv_home(venv) == base_home(base_python):
        log(f"  reusing {venv}")
        return python
    log(f"  making {venv}")
    os.makedirs(venv_dir, exist_ok=True)
    run_step([base_python, "-m", "venv", "--clear", venv], "making the venv")
    return python


def venv_home(venv: str) -> str | None:
    """The folder of the interpreter a venv was made from (its pyvenv.cfg)."""
    try:
        with open(os.path.join(venv, "pyvenv.cfg")) as f:
            for line in f:
                key, _, value = line.partition("=")
                if key.strip() == "home":
                    return os.path.realpath(value.strip())
    except OSError:
        pass
    return None


def base_home(base_python: str) -> str:
    return os.path.realpath(os.path.dirname(base_python))


def install(python: str) -> None:
    log(f"  building pemu from {REPO_DIR}; installing it with {', '.join(BENCH_PACKAGES)}")
    started = time.time()
    # pip builds a local folder afresh and reinstalls it every time (not
    # editable), so the measured extension is the tree as it is now; the
    # other packages are installed only if missing, their versions kept.
    run_step(
        [python, "-m", "pip", "install", "--disable-pip-version-check", "-q"]
        + [REPO_DIR, *BENCH_PACKAGES],
        "installing pemu and " + ", ".join(BENCH_PACKAGES),
    )
    check_fresh_build(python, started)
    log(f"  built and installed in {time.time() - started:.0f} s")


def check_fresh_build(python: str, since: float) -> None:
    """Fails if the installed extension is older than the install step: a
    wheel reused from somewhere instead of the current tree."""
    proc = subprocess.run(
        [python, "-c", "import pemu._pemu as m; print(m.__file__)"],
        capture_output=True,
        text=True,
    )
    if proc.returncode != 0:
        raise StepFailed(f"importing the installed pemu failed\n{proc.stderr[-2000:]}")
    path = proc.stdout.strip()
    if os.path.getmtime(path) < since - 1:
        raise StepFailed(f"{path} was not rebuilt: it predates this run")


def bench_one(spec: str, venv_dir: str, run_args: list[str]) -> str:
    """Everything for one interpreter; returns its X.Y. Raises StepFailed."""
    version, base = find_interpreter(spec)
    log(f"  interpreter {base}")
    python = ensure_venv(base, version, venv_dir)
    install(python)
    log(f"  running bench/run.py {' '.join(run_args)}".rstrip())
    run_step([python, RUN, *run_args], "bench/run.py", capture=False)
    return version


def print_targets(python: str, output_dir: str) -> bool:
    """targets.py with an interpreter that has matplotlib, for the chart."""
    proc = subprocess.run([python, TARGETS, "--results-dir", output_dir])
    return proc.returncode == 0


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        allow_abbrev=False,
        epilog="Other options (--quick, --workloads, --callgrind, ...) go to bench/run.py.",
    )
    parser.add_argument(
        "--pythons",
        default=",".join(DEFAULT_VERSIONS),
        help="comma separated versions (3.11) or interpreter paths (default: %(default)s)",
    )
    parser.add_argument(
        "--venv-dir",
        default=DEFAULT_VENV_DIR,
        help="where the venvs are kept, one per version (default: %(default)s)",
    )
    args, run_args = parser.parse_known_args(argv)
    args.pythons = [p for p in args.pythons.split(",") if p]
    if not args.pythons:
        parser.error("--pythons: no interpreter given")
    for spec in args.pythons:
        if os.sep not in spec and not re.fullmatch(r"3\.\d+", spec):
            parser.error(f"--pythons: {spec!r} is neither a version like 3.11 nor a path")
    args.run_args = run_args
    args.output_dir = output_dir_of(run_args)
    return args


def output_dir_of(run_args: list[str]) -> str:
    """run.py's --output-dir among the passed-through options, or its default."""
    probe = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
    probe.add_argument("--output-dir", default=os.path.join(BENCH_DIR, "results"))
    known, _ = probe.parse_known_args(run_args)
    return known.output_dir


def main(argv=None) -> int:
    args = parse_args(argv)
    outcomes: dict[str, str] = {}
    last_python = None
    for i, spec in enumerate(args.pythons, start=1):
        log(f"== [{i}/{len(args.pythons)}] Python {spec}")
        started = time.perf_counter()
        try:
            version = bench_one(spec, args.venv_dir, args.run_args)
        except StepFailed as error:
            log(f"  FAILED: {error}")
            outcomes[spec] = "failed: " + str(error).splitlines()[0]
            continue
        outcomes[spec] = f"done in {time.perf_counter() - started:.0f} s"
        last_python = os.path.join(args.venv_dir, f"venv-{version}", "bin", "python")
    log()
    log("== interpreters")
    for spec, outcome in outcomes.items():
        log(f"  {spec}: {outcome}")
    failed = [spec for spec, outcome in outcomes.items() if outcome.startswith("failed")]
    if last_python is not None:
        log()
        if not print_targets(last_python, args.output_dir):
            log("bench/targets.py failed")
            failed.append("targets")
    if failed:
        log(f"FAILED: {', '.join(failed)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
