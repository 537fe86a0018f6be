"""The `quorvel` command line: one verb group per module, each adding its own subcommands."""
import argparse
import importlib
import sys
import traceback

VERB_MODULES = ("quorvel.cli_run", "quorvel.cli_model", "quorvel.batch")


def build_parser():
    parser = argparse.ArgumentParser(prog="quorvel", description="Tests stored PCA monitoring models against plant history.")
    parser.add_argument("--debug", action="store_true", help="show the traceback of an error")
    verbs = parser.add_subparsers(dest="command", metavar="COMMAND")
    verbs.required = True
    for name in VERB_MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError as exc:
            if exc.name != name:  # a verb module that is there but broken is an error, not a gap
                raise
            continue
        module.register(verbs)
    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        return int(args.func(args) or 0)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except Exception as exc:
        if args.debug:
            traceback.print_exc()
        else:
            print(f"{type(exc).__name__}: {exc}", file=sys.stderr)
        return 1
