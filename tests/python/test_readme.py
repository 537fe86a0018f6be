"""The README's examples, run as written against `make stand-ins` (devstack/stand_ins.py): the
lines it prints are pasted into a shell, then each example runs in that shell."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SECTIONS = ("Using it", "The command line", "Building a model", "Many evaluations at once")
# A cluster of machines is outside one test: those examples name hosts that do not exist here.
DEPLOYMENT = re.compile(r"scheduler-host|dask scheduler")


def examples(section):
    """The ```python and ```sh blocks of one README section, in order."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    body = re.search(rf"^## {re.escape(section)}\n(.*?)(?=^## )", text, re.S | re.M).group(1)
    blocks = re.findall(r"^```(python|sh)\n(.*?)^```", body, re.S | re.M)
    return [(kind, code) for kind, code in blocks if not DEPLOYMENT.search(code)]


def read_until(stream, marker, timeout=60):
    lines, done = [], threading.Event()

    def read():
        for line in stream:
            lines.append(line)
            if marker in line:
                break
        done.set()

    threading.Thread(target=read, daemon=True).start()
    assert done.wait(timeout), "".join(lines)
    return lines


@pytest.fixture(scope="module")
def stand_ins(tmp_path_factory):
    """The stand-ins in a scratch directory, and the shell lines they printed to paste."""
    workdir = tmp_path_factory.mktemp("readme")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "PYTHONPATH"))}
    proc = subprocess.Popen([sys.executable, str(ROOT / "devstack" / "stand_ins.py")], cwd=workdir, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        printed = read_until(proc.stdout, "Ctrl-C here stops")
        paste = [line.strip() for line in printed if line.startswith("    ")]
        yield proc, workdir, paste, env
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def in_pasted_shell(stand_ins, script):
    proc, workdir, paste, env = stand_ins
    return subprocess.run(["bash", "-c", "\n".join([*paste, "set -e", script])], cwd="/", env=env,
                          capture_output=True, text=True, timeout=240)


@pytest.mark.timeout(600)
@pytest.mark.parametrize("section", SECTIONS)
def test_every_example_of_the_section_runs_as_written(stand_ins, section):
    blocks = examples(section)
    assert blocks, section
    for n, (kind, code) in enumerate(blocks):
        if kind == "python":
            script = stand_ins[1] / f"{section.replace(' ', '_')}_{n}.py"
            script.write_text(code, encoding="utf-8")
            code = f"python3 {script.name}"
        done = in_pasted_shell(stand_ins, code)
        assert done.returncode == 0, f"{section}, example {n}:\n{code}\n{done.stdout}\n{done.stderr}"
        assert "Traceback" not in done.stderr, done.stderr


def test_the_pasted_lines_and_ctrl_c(stand_ins):
    proc, workdir, paste, env = stand_ins
    # The last line leads to the directory with config.py; the module finds it there as the command does.
    assert paste[-1] == f"cd {workdir}" and (workdir / "config.py").is_file()
    assert any(line.startswith("export QUORVEL_DB_HOST=127.0.0.1:") and "QUORVEL_DB_CA_FILE=" in line
               and "QUORVEL_HISTORIAN_PORT=" in line for line in paste)
    done = in_pasted_shell(stand_ins, "quorvel --help >/dev/null && python3 -c 'import quorvel, config; "
                                      "print(quorvel.get_model_by_ID(\"1953\")[\"algorithm\"], config._CLEAN_IP)'")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("PCA 127.0.0.1:")

    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=30)
    assert proc.returncode == 0 and out.endswith("stand-ins stopped\n"), out
    assert not (workdir / "config.py").exists()
