import subprocess
import sys

import pytest
from pemu import __version__
from pemu.__main__ import main


@pytest.mark.parametrize(
    ("argv", "code", "stream", "text"),
    [
        ([], 0, "out", "usage: pemu"),
        (["--help"], 0, "out", "usage: pemu"),
        (["--version"], 0, "out", f"pemu {__version__}"),
        (["--bogus"], 2, "err", "unrecognized arguments"),
        (["nosuchcommand"], 2, "err", "invalid choice"),
    ],
)
def test_main(capsys, argv, code, stream, text):
    assert main(argv) == code
    captured = capsys.readouterr()
    assert text in (captured.out if stream == "out" else captured.err)


def test_python_dash_m():
    result = subprocess.run(
        [sys.executable, "-m", "pemu", "--version"], capture_output=True, text=True
    )
    assert result.returncode == 0
    assert result.stdout.strip() == f"pemu {__version__}"
