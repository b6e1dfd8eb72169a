#!/usr/bin/env bash
# Instruction counts under valgrind (noise-free): instructions per skipped and per
# recorded event. Stored in bench/results/results-<python>.json next to the timings.
# Usage: bench/callgrind.sh [--callgrind-n N]   (PYTHON=... to pick the interpreter)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "${PYTHON:-python3}" "$here/run.py" --callgrind-only "$@"
