"""Writes the viewer's screenshots in docs/ (viewer-list.png, viewer-trace.png,
viewer-detail.png, viewer-request.png) by running the browser test with
PEMU_SCREENSHOTS set.

    python docs/screenshots.py

Needs pemu installed with its test extras, and chromium + chromium-driver.
"""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

if __name__ == "__main__":
    env = dict(os.environ, PEMU_SCREENSHOTS=str(ROOT / "docs"))
    test = "tests/test_view_browser.py"
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rs", test]
    sys.exit(subprocess.call(command, cwd=ROOT, env=env))
