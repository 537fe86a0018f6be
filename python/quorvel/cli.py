"""The `quorvel` command: one parser whose verbs come from the verb modules that are installed."""
from __future__ import annotations

import argparse
import importlib
import sys
import traceback

from quorvel._core import __version__

# Each module adds its verbs through register(subparsers).
VERB_MODULES = ("quorvel.cli_run", "quorvel.cli_model", "quorvel.cli_diagnose", "quorvel.cli_request",
                "quorvel.cli_batch", "quorvel.cli_monitor", "quorvel.cli_watch", "quorvel.cli_detection")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quorvel",
        description="Test stored PCA process-monitoring models against plant history by fault simulation. "
                    "`python3 -m quorvel` without a verb runs the built-in sample request and prints its result.",
        epilog="`quorvel VERB --help` describes the options of one verb.")
    parser.add_argument("--debug", action="store_true",
                        help="on an error, show the full traceback instead of one line")
    parser.add_argument("--version", action="version", version=f"quorvel {__version__}")
    subparsers = parser.add_subparsers(dest="verb", metavar="VERB", required=True)
    for name in VERB_MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError as e:
            # A verb module that does not load is a fault of the installation (or a misspelt name),
            # never a verb to leave out quietly.
            kind = ModuleNotFoundError if isinstance(e, ModuleNotFoundError) else ImportError
            raise kind(f"the verb module {name} cannot be imported: {e}", name=e.name, path=e.path) from e
        module.register(subparsers)
    # --debug is accepted after the verb too; SUPPRESS keeps a verb's parser from resetting the global one.
    for verb_parser in subparsers.choices.values():
        try:
            verb_parser.add_argument("--debug", action="store_true", default=argparse.SUPPRESS,
                                     help="on an error, show the full traceback instead of one line")
        except argparse.ArgumentError:
            pass
    return parser


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:  # --help, --version and usage errors end here; the exit code is ours to return
        return e.code if isinstance(e.code, int) else (0 if e.code is None else 2)
    try:
        return int(args.func(args) or 0)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except Exception as e:  # noqa: BLE001 - every failure becomes one line and an exit code
        if args.debug:
            traceback.print_exc()
        else:
            message = str(e)
            print(f"{type(e).__name__}: {message}" if message else type(e).__name__, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
