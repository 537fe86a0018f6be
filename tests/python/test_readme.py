"""The README's examples, run as written against `make stand-ins` (devstack/stand_ins.py): the
lines it prints are pasted into a shell, then each example runs in that shell."""
import sys

import pytest

from readme_examples import ROOT, SECTIONS, StandIns, examples


@pytest.fixture(scope="module")
def stand_ins(tmp_path_factory):
    s = StandIns([sys.executable, str(ROOT / "devstack" / "stand_ins.py")], tmp_path_factory.mktemp("readme"))
    try:
        yield s
    finally:
        s.kill()


@pytest.mark.timeout(600)
@pytest.mark.parametrize("section", SECTIONS)
def test_every_example_of_the_section_runs_as_written(stand_ins, section):
    blocks = examples(section)
    assert blocks, section
    for n, (kind, code) in enumerate(blocks):
        done = stand_ins.run_example(section, n, kind, code)
        assert done.returncode == 0, f"{section}, example {n}:\n{code}\n{done.stdout}\n{done.stderr}"
        assert "Traceback" not in done.stderr, done.stderr


def test_the_pasted_lines_and_ctrl_c(stand_ins):
    workdir = stand_ins.workdir
    # The last line leads to the directory with config.py; the module finds it there as the command does.
    assert stand_ins.paste[-1] == f"cd {workdir}" and (workdir / "config.py").is_file()
    assert any(line.startswith("export QUORVEL_DB_HOST=127.0.0.1:") and "QUORVEL_DB_CA_FILE=" in line
               and "QUORVEL_HISTORIAN_PORT=" in line for line in stand_ins.paste)
    done = stand_ins.shell("quorvel --help >/dev/null && python3 -c 'import quorvel, config; "
                           "print(quorvel.get_model_by_ID(\"1953\")[\"algorithm\"], config._CLEAN_IP)'")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("PCA 127.0.0.1:")

    code, out = stand_ins.ctrl_c()
    assert code == 0 and out.endswith("stand-ins stopped\n"), out
    assert not (workdir / "config.py").exists()
