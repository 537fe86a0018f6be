"""The fleet file (quorvel.fleet): entries, their defaults, the messages of bad ones with their
lines, and the shards a fleet splits into."""
import collections
import re
import sys
import textwrap

import pytest

from quorvel import fleet


def write(tmp_path, text, name="fleet.toml"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return str(path)


def test_entries_take_the_file_s_settings_under_their_own(tmp_path):
    path = write(tmp_path, """\
        interval = 60000
        test = "SPE"

        [[model]]
        id = "1953"

        [[model]]
        id = "boiler-a"
        file = "models/a.json"
        test = "T2"
        method = "engine"
        alarm_after = 5
        limit = 12.5
        points = ["P1", "P2"]

        [[model]]
        file = "b.json"
        interval = 1000
    """)
    entries, problems, base = fleet.read_fleet(path, defaults={"clear_after": 7, "test": "FAI"})
    assert problems == []
    first, second, third = entries
    assert (first.id, first.file, first.points, first.interval, first.test, first.method, first.limit) == \
        ("1953", None, None, 60000, "SPE", "rbc", None)
    assert (first.alarm_after, first.clear_after) == (3, 7)  # built in, then the command line's
    assert second.file == str(tmp_path / "models" / "a.json")  # beside the fleet file
    assert (second.id, second.test, second.method, second.alarm_after, second.limit, second.points) == \
        ("boiler-a", "T2", "engine", 5, 12.5, ("P1", "P2"))
    assert (third.id, third.interval) == ("b", 1000)  # a file entry without an id: the file's name
    assert [e.where for e in entries] == [f"{path}:4", f"{path}:7", f"{path}:16"]
    assert base["test"] == "SPE" and base["interval"] == 60000


BAD = [
    ('id = "2"\ntest = "fai"', "test must be one of FAI, SPE, T2, not 'fai'"),
    ('id = "2"\nalarm_after = 0', "alarm_after must be at least 1 (got 0)"),
    ('id = "2"\nclear_after = 1.5', "clear_after must be a whole number, not 1.5"),
    ('id = "2"\nlimit = -1.0', "limit must be a positive number, not -1.0"),
    ('id = "2"\npoints = "A,B"', "points must be a list of point names"),
    ('id = "2"\npoints = ["A", "B", "A"]', "points names 'A' twice"),
    ('id = "2"\nmethod = "largest"', "method must be one of rbc, engine"),
    ('id = "2"\nlimits = 3.0', "unknown key 'limits'"),
    ('id = 2', "id must be a text, not 2"),
    ('test = "T2"', "an entry needs an id (a stored model) or a file"),
    ('id = "1"', "the id is listed already, at {path}:3"),
]


@pytest.mark.parametrize("body, message", BAD)
def test_a_bad_entry_is_one_message_naming_it_and_its_line_and_the_others_are_kept(tmp_path, body, message):
    path = write(tmp_path, f"interval = 1000\n\n[[model]]\nid = \"1\"\n\n# the bad one\n[[model]]\n{body}\n\n"
                           "[[model]]\nid = \"3\"\n")
    entries, problems, _ = fleet.read_fleet(path)
    assert [e.id for e in entries] == ["1", "3"]
    (problem,) = problems
    assert problem.startswith(f"{path}:7: model ")
    assert message.format(path=path) in problem
    assert problem.where == f"{path}:7"


def test_an_entry_without_an_interval_anywhere_is_named(tmp_path):
    path = write(tmp_path, '[[model]]\nid = "1"\n\n[[model]]\nid = "2"\ninterval = 500\n')
    entries, problems, _ = fleet.read_fleet(path)
    assert [e.id for e in entries] == ["2"]
    assert problems == [f"{path}:1: model '1': no interval: give interval (ms) in the entry, at the top of the "
                        "file, or --interval"]
    entries, problems, _ = fleet.read_fleet(path, defaults={"interval": 60000})
    assert [e.interval for e in entries] == [60000, 500] and problems == []


@pytest.mark.parametrize("text, where, inside", [
    ('interval = 1000\n\n[[model]]\nid = "1"\n\n[[model]]\nid = "2\n', ":7:", "[[model]] table of line 6, model table 2"),
    ('interval = = 1000\n', ":1:", None),
    ('[[model]]\nid = "1"\nid = "2"\n', ":3:", "model table 1"),
])
def test_a_file_that_is_not_toml_names_its_line_and_the_table_it_is_in(tmp_path, text, where, inside):
    path = write(tmp_path, text)
    with pytest.raises(fleet.FleetFileError) as info:
        fleet.read_fleet(path)
    message = str(info.value)
    assert message.startswith(path + where) and "not a TOML fleet file" in message
    assert (inside in message) if inside else "table" not in message


@pytest.mark.parametrize("text, message", [
    ('intervall = 1000\n', "unknown top-level key 'intervall'"),
    ('interval = "1s"\n', "interval (ms) must be a whole number, not '1s'"),
    ('model = 3\n', "'model' must be [[model]] tables"),
])
def test_a_bad_top_level_is_about_the_whole_file(tmp_path, text, message):
    path = write(tmp_path, text)
    with pytest.raises(fleet.FleetFileError, match=message.replace("(", r"\(").replace(")", r"\)")
                       .replace("[", r"\[").replace("]", r"\]")):
        fleet.read_fleet(path)


def test_a_header_inside_a_multiline_text_is_not_an_entry_s_line(tmp_path):
    path = write(tmp_path, 'interval = 1\n\n[[model]]\nid = """a\n[[model]]\n"""\n\n[[model]]\nid = "b"\n')
    entries, problems, _ = fleet.read_fleet(path)
    assert problems == [] and [e.where for e in entries] == [f"{path}:3", f"{path}:8"]


def test_a_file_that_is_not_utf8_is_named(tmp_path):
    path = tmp_path / "fleet.toml"
    path.write_bytes(b'[[model]]\nid = "\xff"\n')
    with pytest.raises(fleet.FleetFileError, match="not UTF-8"):
        fleet.read_fleet(str(path))


def test_shards_cover_the_fleet_once_and_stay_put():
    ids = [f"unit-{k}" for k in range(3000)] + ["1953", "泵站-7"]
    for n in (1, 2, 3, 7):
        shards = collections.Counter(fleet.shard_of(i, n) for i in ids)
        assert set(shards) == set(range(1, n + 1))
        # Each takes its share, give or take what a fair coin gives.
        assert all(abs(c - len(ids) / n) < 5 * (len(ids) / n) ** 0.5 for c in shards.values()), shards
    # The hash is the id's own: the same in every process and on every machine (sha-256).
    assert [fleet.shard_of(i, 5) for i in ("1953", "a", "泵站-7")] == [
        int.from_bytes(__import__("hashlib").sha256(i.encode()).digest()[:8], "big") % 5 + 1
        for i in ("1953", "a", "泵站-7")]


@pytest.mark.parametrize("text, ok", [("1/1", (1, 1)), ("2/3", (2, 3)), (" 3 / 3 ", (3, 3)), ("0/3", None),
                                      ("4/3", None), ("1", None), ("a/b", None), ("", None)])
def test_a_shard_is_i_of_n(text, ok):
    if ok:
        assert fleet.parse_shard(text) == ok
    else:
        with pytest.raises(ValueError, match="--shard must be I/N"):
            fleet.parse_shard(text)


def test_stored_entries_take_the_fleet_s_settings_and_skip_those_listed():
    base = dict(fleet.BUILT_IN, interval=1000, test="SPE")
    entries = fleet.stored_entries(["1", "2", "3"], base, {"2"}, "--all-stored")
    assert [(e.id, e.file, e.test, e.interval, e.where) for e in entries] == [
        ("1", None, "SPE", 1000, "--all-stored"), ("3", None, "SPE", 1000, "--all-stored")]
    with pytest.raises(ValueError, match="--all-stored needs an interval"):
        fleet.stored_entries(["1"], dict(fleet.BUILT_IN), set(), "--all-stored")


def test_without_tomllib_or_tomli_the_message_says_what_to_install(tmp_path, monkeypatch):
    path = write(tmp_path, 'interval = 1\n[[model]]\nid = "a"\n')
    monkeypatch.setitem(sys.modules, "tomllib", None)
    monkeypatch.setitem(sys.modules, "tomli", None)
    with pytest.raises(ModuleNotFoundError, match=r"Python 3.11's tomllib or the tomli package .* 'quorvel\[fleet\]'"):
        fleet.read_fleet(path)


def test_each_model_s_page_has_a_name_of_its_own_that_is_a_plain_link():
    from quorvel.fleet_page import page_name

    ids = ["1953", "a/b", "a~2Fb", "a_2Fb", "泵站-7", "..", "a b", "A", "a"]
    names = [page_name(i) for i in ids]
    assert len(set(names)) == len(ids)
    assert all(re.fullmatch(r"model-[A-Za-z0-9._~-]+\.html", n) for n in names), names
    assert page_name("a/b") == "model-a~2Fb.html" and page_name("..") == "model-...html"
