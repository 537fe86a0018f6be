"""The README's examples and the stand-ins they run against, for tests/python/test_readme.py and
for tests/readme/check.sh, which runs them in a fresh Debian root.

    python3 tests/python/readme_examples.py   # `make stand-ins` here, every example, Ctrl-C; exit 0 when all ran
"""
from __future__ import annotations

import os
import pathlib
import re
import signal
import subprocess
import sys
import threading

ROOT = pathlib.Path(__file__).resolve().parents[2]
SECTIONS = ("Using it", "The command line", "Building a model", "Diagnosing real alarms", "Many evaluations at once",
            "Watching a plant", "Watching a fleet")
# A cluster of machines is outside one check: those examples name hosts that do not exist here.
DEPLOYMENT = re.compile(r"scheduler-host|dask scheduler")
EXAMPLE_TIMEOUT = 240


def examples(section: str) -> list[tuple[str, str]]:
    """The ```python and ```sh blocks of one README section, in order."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    body = re.search(rf"^## {re.escape(section)}\n(.*?)(?=^## )", text, re.S | re.M).group(1)
    blocks = re.findall(r"^```(python|sh)\n(.*?)^```", body, re.S | re.M)
    return [(kind, code) for kind, code in blocks if not DEPLOYMENT.search(code)]


def _read_until(stream, marker: str, timeout: float) -> list[str]:
    lines, done = [], threading.Event()

    def read():
        for line in stream:
            lines.append(line)
            if marker in line:
                break
        done.set()

    threading.Thread(target=read, daemon=True).start()
    if not done.wait(timeout) or not lines or marker not in lines[-1]:
        raise RuntimeError("the stand-ins did not start:\n" + "".join(lines))
    return lines


class StandIns:
    """`argv` (the stand-ins) started in `workdir`, and the shell lines they print to paste."""

    def __init__(self, argv: list[str], workdir: pathlib.Path, start_timeout: float = 60):
        self.workdir = workdir
        # A shell of a user who has set nothing yet.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "PYTHONPATH"))}
        self.proc = subprocess.Popen(argv, cwd=workdir, env=self.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, start_new_session=True)
        try:
            printed = _read_until(self.proc.stdout, "Ctrl-C here stops", start_timeout)
        except BaseException:
            self.kill()
            raise
        self.paste = [line.strip() for line in printed if line.startswith("    ")]

    def shell(self, script: str, timeout: float = EXAMPLE_TIMEOUT) -> subprocess.CompletedProcess:
        """`script` in a new shell after the pasted lines; it stops at its first failing command."""
        return subprocess.run(["bash", "-c", "\n".join([*self.paste, "set -e", script])], cwd="/", env=self.env,
                              capture_output=True, text=True, timeout=timeout)

    def run_example(self, section: str, n: int, kind: str, code: str) -> subprocess.CompletedProcess:
        if kind == "python":
            script = self.workdir / f"{section.replace(' ', '_')}_{n}.py"
            script.write_text(code, encoding="utf-8")
            code = f"python3 {script.name}"
        return self.shell(code)

    def ctrl_c(self, timeout: float = 30) -> tuple[int, str]:
        """SIGINT to the stand-ins' process group, as a terminal sends it; (exit code, what they printed)."""
        os.killpg(self.proc.pid, signal.SIGINT)
        out, _ = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out

    def kill(self) -> None:
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        # also when ctrl_c never ran to read it to the end
        self.proc.stdout.close()


def main() -> int:
    # As the README has it: `make stand-ins` in the clone, which writes config.py there.
    stand_ins = StandIns(["make", "--no-print-directory", "stand-ins"], ROOT, start_timeout=3600)
    failed = 0
    try:
        print("pasted:", *stand_ins.paste, sep="\n    ", flush=True)
        for section in SECTIONS:
            for n, (kind, code) in enumerate(examples(section)):
                done = stand_ins.run_example(section, n, kind, code)
                ok = done.returncode == 0 and "Traceback" not in done.stderr
                failed += not ok
                print(f"== {section}, example {n} ({kind}): {'ran' if ok else 'FAILED'}", flush=True)
                print(code.rstrip() if kind == "sh" else "\n".join(code.splitlines()[:3]) + "\n...")
                if not ok:
                    print(done.stdout, done.stderr, sep="\n")
        code, out = stand_ins.ctrl_c()
        print(f"== Ctrl-C: stand-ins exit {code}, last line {out.splitlines()[-1:]}")
        failed += not out.endswith("stand-ins stopped\n")
    finally:
        stand_ins.kill()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
