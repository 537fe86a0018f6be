#!/usr/bin/env bash
# Runs a command (the Python test suite) with the ASan+UBSan extension in build/asan-pkg and
# the sanitizer runtimes preloaded. A report stops the process with a failing status; it goes
# to the terminal's stderr, so run pytest with --capture=sys to keep it from being swallowed.
set -euo pipefail
cd "$(dirname "$0")/.."
pkg="$PWD/build/asan-pkg"
cxx="${CXX:-g++}"
preload="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)"
# The interpreter frees little of its own memory at exit, so a leak check of the whole process
# would report the interpreter rather than the extension; leaks are checked in the C++ suite.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:exitcode=86"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONPATH="$pkg${PYTHONPATH:+:$PYTHONPATH}"
# The suite must import the sanitized build, not the one installed in the environment.
PYTHONPATH="$PYTHONPATH:$PWD/tests/python/support" LD_PRELOAD="$preload" "$1" -c \
    "import quorvel; assert quorvel._core.__file__.startswith('$pkg'), quorvel._core.__file__"
LD_PRELOAD="$preload" exec "$@"
