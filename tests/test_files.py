"""Files and text under hostile or unlucky use: outputs that would destroy the store or
an input, full disks, damaged store rows, read-only stores, agent text that is not
fit to store, print or open in a spreadsheet."""

import csv
import gzip
import io
import json
import os
import re
import resource
import signal
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import corvane
from corvane.files import OutputError, check_output, write_text
from corvane.store import SqliteStore
from corvane.text import MAX_STORED_TEXT, csv_cell, printable, stored, stored_json

SMALL = ["--seeds", "2", "--n-days", "10", "--n-boot", "20", "--no-progress"]

PRICES = "\n".join(["date,symbol,close"] + [
    f"2024-{day + 1:03d},{symbol},{100 + k + (day % 5) * 0.5}"
    for day in range(30) for k, symbol in enumerate(["AAA", "BBB"])]) + "\n"

HOSTILE = textwrap.dedent('''
    class Lonely:
        """Its error text holds a lone surrogate, which no UTF-8 file can hold."""
        def decide(self, observation):
            raise RuntimeError("bad \\ud800 text")

    class Rambler:
        """A megabyte of rationale that a spreadsheet would run as a formula."""
        def decide(self, observation):
            return {"orders": [], "reasoning": ('=HYPERLINK("http://x")\\x1b\\x00\\x01'
                                                + "a" * 1_000_000)}

    class Escaper:
        def decide(self, observation):
            raise RuntimeError("\\x1b[2J\\x00" + "z" * 1_000_000)
''')


def run(*args, cwd, limit_file_size=None):
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))

    def full_disk():
        # A file-size limit stands in for a full disk: writes past it fail with
        # EFBIG (the signal that would otherwise kill the process is ignored).
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit_file_size, limit_file_size))

    return subprocess.run([sys.executable, "-m", "corvane", *args], capture_output=True,
                          text=True, cwd=cwd, env=env, timeout=300,
                          preexec_fn=full_disk if limit_file_size else None)


def one_line_error(result, start):
    assert result.returncode == 2, result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(start), result.stderr
    return lines[0]


@pytest.fixture(scope="module")
def stored_run(tmp_path_factory):
    """A folder with a store holding one finished run."""
    folder = tmp_path_factory.mktemp("stored")
    result = run("evaluate", "--agent", "HoldCash", "--agent", "EqualWeight", *SMALL,
                 "--n-days", "30", "--store", "s.db", cwd=folder)
    assert result.returncode == 0, result.stderr
    return folder


def snapshot(folder):
    return {name: (folder / name).read_bytes() for name in sorted(os.listdir(folder))
            if (folder / name).is_file()}


@pytest.mark.parametrize("args,flag", [
    (["evaluate", *SMALL, "--store", "s.db", "--output", "s.db"], "--output"),
    (["evaluate", *SMALL, "--store", "s.db", "--output", "s.db-wal"], "--output"),
    (["evaluate", *SMALL, "--store", "./sub/../s.db", "--output", "s.db"], "--output"),
    (["evaluate", *SMALL, "--csv", "in.csv", "--no-store", "--output", "in.csv"], "--output"),
    (["evaluate", *SMALL, "--agent", "agent.py:Hold", "--output", "agent.py"], "--output"),
    (["report", "last", "--store", "s.db", "-o", "s.db"], "--output"),
    (["report", "last", "--store", "s.db", "-o", "link.db"], "--output"),
    (["runs", "export", "last", "--store", "s.db", "-o", "s.db"], "--output"),
    (["evaluate", *SMALL, "--no-store", "--output", "no/such/folder/out.json"], "--output"),
])
def test_an_output_over_the_store_or_an_input_is_refused_before_anything_is_written(
        stored_run, tmp_path, args, flag):
    for name, data in snapshot(stored_run).items():
        (tmp_path / name).write_bytes(data)
    (tmp_path / "sub").mkdir()
    (tmp_path / "in.csv").write_text(PRICES)
    (tmp_path / "agent.py").write_text("class Hold:\n    def decide(self, o):\n"
                                       "        return {'orders': []}\n")
    os.symlink("s.db", tmp_path / "link.db")
    before = snapshot(tmp_path)
    result = run(*args, cwd=tmp_path)
    message = one_line_error(result, f"corvane {args[0]}: error: argument {flag}: ")
    assert "is the run store" in message or "is an input" in message or "no folder" in message
    assert snapshot(tmp_path) == before


def test_a_full_disk_leaves_the_old_output_and_one_line(stored_run, tmp_path):
    for name, data in snapshot(stored_run).items():
        (tmp_path / name).write_bytes(data)
    (tmp_path / "report.html").write_text("the old report")
    (tmp_path / "out.jsonl").write_text("the old export")
    # Reading the store writes its 32 KB shared-memory file; the outputs are larger.
    for args, limit in ((["report", "last", "--store", "s.db", "-o", "report.html"], 40_000),
                        (["runs", "export", "last", "--store", "s.db", "-o", "out.jsonl"],
                         40_000),
                        (["evaluate", *SMALL, "--no-store", "--output", "report.html"], 1000)):
        result = run(*args, cwd=tmp_path, limit_file_size=limit)
        message = one_line_error(result, f"corvane {args[0]}: error: argument --output: "
                                         "cannot write ")
        assert "File too large" in message
    assert (tmp_path / "report.html").read_text() == "the old report"
    assert (tmp_path / "out.jsonl").read_text() == "the old export"
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".part")]


def test_a_full_disk_under_the_store_is_one_line_naming_it(tmp_path):
    # Room for the new store's tables, not for the run's steps.
    result = run("evaluate", *SMALL, "--store", "s.db", cwd=tmp_path, limit_file_size=80_000)
    message = one_line_error(result, "corvane evaluate: error: ")
    assert "'s.db'" in message and "Traceback" not in result.stderr
    assert "corvane evaluate --resume " in message


def test_write_text_keeps_the_mode_and_writes_through_links_and_devices(tmp_path):
    target = tmp_path / "out.txt"
    target.write_text("old")
    os.chmod(target, 0o640)
    os.symlink("out.txt", tmp_path / "link.txt")
    write_text(str(tmp_path / "link.txt"), ["new ", "text"])
    assert target.read_text() == "new text" and os.path.islink(tmp_path / "link.txt")
    assert os.stat(target).st_mode & 0o777 == 0o640
    write_text("/dev/null", "nothing")  # not replaced by a regular file
    assert not os.path.isfile("/dev/null")
    with pytest.raises(OutputError, match="is a folder"):
        check_output(str(tmp_path))


@pytest.mark.parametrize("text,expected", [
    ("plain", "plain"),
    ("lone \ud800 surrogate", "lone \ufffd surrogate"),
    ("é" * 10, "é" * 10),
    ("x" * (MAX_STORED_TEXT + 5), "x" * MAX_STORED_TEXT + "... [cut: 5 more characters]"),
])
def test_stored_text_is_valid_utf8_and_bounded(text, expected):
    assert stored(text) == expected
    stored(text).encode("utf-8")


def test_a_long_decision_keeps_its_shape_with_each_text_cut():
    decision = {"orders": [{"symbol": "A", "rationale": "r" * 100}], "reasoning": "\ud800" * 50}
    cut = json.loads(stored_json(json.dumps(decision, ensure_ascii=False), limit=60))
    assert cut == {"orders": [{"symbol": "A", "rationale": "r" * 60 + "... [cut: 40 more "
                                                                       "characters]"}],
                   "reasoning": "\ufffd" * 50}


@pytest.mark.parametrize("text,lines,expected", [
    ("\x1b[2J\x00bell\x07", False, "\\x1b[2J\\x00bell\\x07"),
    ("two\nlines\tand\x9b", False, "two\\x0alines\\x09and\\x9b"),
    ("two\nlines\tand\x9b", True, "two\nlines\tand\\x9b"),
    ("a" * 30, False, "a" * 20 + "... [cut: 10 more characters]"),
])
def test_printable_text_has_no_control_characters(text, lines, expected):
    assert printable(text, limit=20, lines=lines) == expected


@pytest.mark.parametrize("cell,expected", [
    ('=HYPERLINK("http://x")', '\'=HYPERLINK("http://x")'),
    ("+1", "'+1"), ("-2+3", "'-2+3"), ("@SUM(A1)", "'@SUM(A1)"), ("\tx", "'\tx"),
    ("\rx", "'\rx"), ("plain = fine", "plain = fine"), (-0.5, -0.5), (3, 3),
])
def test_csv_cells_never_start_a_formula(cell, expected):
    assert csv_cell(cell) == expected


def test_hostile_agent_texts_are_stored_cut_exported_inert_and_printed_clean(tmp_path):
    (tmp_path / "hostile.py").write_text(HOSTILE)
    result = run("evaluate", "--agent", "hostile:Lonely", "--agent", "hostile:Rambler", *SMALL,
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    store = SqliteStore(tmp_path / "corvane-runs.db")
    [info] = store.runs()
    steps = store.steps(info.run_id)
    store.close()
    lonely = [s for s in steps if s.agent == "hostile:Lonely"]
    assert lonely and all(s.error == "failed: RuntimeError: bad \ufffd text (hostile.py:5 in "
                                     "decide)" for s in lonely)
    rambling = json.loads(next(s for s in steps if s.agent == "hostile:Rambler").decision)
    assert rambling["reasoning"].endswith(f"... [cut: {1_000_025 - MAX_STORED_TEXT} more "
                                          "characters]")
    assert os.path.getsize(tmp_path / "corvane-runs.db") < 8_000_000

    report = run("report", "last", "-o", "r.html", cwd=tmp_path)
    assert report.returncode == 0, report.stderr
    page = (tmp_path / "r.html").read_text()
    assert len(page) < 1_000_000 and '=HYPERLINK(&quot;http://x&quot;)\\x1b\\x00\\x01' in page
    assert not re.search("[\x00-\x08\x0b-\x1f\x7f-\x9f]", page)

    export = run("runs", "export", "last", "--format", "csv", cwd=tmp_path)
    assert export.returncode == 0, export.stderr
    rows = list(csv.DictReader(io.StringIO(export.stdout)))
    assert {row["reasoning"][:11] for row in rows if row["agent"] == "hostile:Rambler"} \
        == {"'=HYPERLINK"}

    stopped = run("evaluate", "--agent", "hostile:Escaper", "--on-error", "stop", *SMALL,
                  "--no-store", cwd=tmp_path)
    message = one_line_error(stopped, "corvane evaluate: error: agent 'hostile:Escaper'")
    assert "\x1b" not in message and "\x00" not in message and "\\x1b[2J\\x00" in message
    assert len(message) < 3000


def damage(path, sql, *args):
    db = sqlite3.connect(path)
    db.execute(sql, args)
    db.commit()
    db.close()


def test_a_damaged_row_spoils_only_itself(stored_run, tmp_path):
    for name, data in snapshot(stored_run).items():
        (tmp_path / name).write_bytes(data)
    for _ in range(2):
        assert run("evaluate", *SMALL, "--store", "s.db", cwd=tmp_path).returncode == 0
    store = SqliteStore(tmp_path / "s.db")
    newest, middle, oldest = store.run_ids()
    store.close()
    damage(tmp_path / "s.db", "UPDATE runs SET config = '{not json' WHERE run_id = ?", middle)
    damage(tmp_path / "s.db", "UPDATE results SET document = 'x' WHERE run_id = ?", oldest)
    damage(tmp_path / "s.db", "UPDATE steps SET reward = 'lots' WHERE run_id = ? AND step = 3",
           newest)

    listed = run("runs", "list", "--store", "s.db", cwd=tmp_path)
    assert listed.returncode == 0, listed.stderr
    rows = {line.split()[0]: line for line in listed.stdout.splitlines()[1:]}
    assert set(rows) == {newest, middle, oldest}
    assert "damaged" in rows[middle] and "(damaged result)" in rows[oldest]
    assert "finished" in rows[newest]

    shown = run("runs", "show", middle, "--store", "s.db", cwd=tmp_path)
    message = one_line_error(shown, "corvane runs: error: ")
    assert f"run store 's.db': run {middle} is damaged (its config is not a JSON dict)" in message
    assert "damaged" in one_line_error(run("report", oldest, "--store", "s.db", "-o", "r.html",
                                           cwd=tmp_path), "corvane report: error: ")
    report = run("report", newest, "--store", "s.db", "-o", "r.html", cwd=tmp_path)
    assert report.returncode == 0, report.stderr
    export = run("runs", "export", newest, "--store", "s.db", cwd=tmp_path)
    damaged = [json.loads(line) for line in export.stdout.splitlines()
               if json.loads(line)["step"] == 3]
    assert damaged and all(row["error"] == "damaged in the store: reward"
                           and row["reward"] is None for row in damaged)


def test_an_unknown_table_shape_is_one_line(tmp_path):
    SqliteStore(tmp_path / "s.db").close()
    damage(tmp_path / "s.db", "ALTER TABLE runs RENAME COLUMN meta TO other")
    for args in (["runs", "list"], ["evaluate", *SMALL]):
        message = one_line_error(run(*args, "--store", "s.db", cwd=tmp_path),
                                 f"corvane {args[0]}: error: ")
        assert "s.db" in message and "meta" in message


def _read_only_folder(folder):
    """Makes `folder` read-only for this process as it can: a read-only mount
    when running as root (where permissions do not stop writes), else chmod."""
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
        return lambda: os.chmod(folder, 0o755)
    copy = folder.parent / (folder.name + "-data")
    os.rename(folder, copy)
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(folder)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("running as root without the right to mount a read-only filesystem")
    for name in os.listdir(copy):
        (folder / name).write_bytes((copy / name).read_bytes())
    subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
    return lambda: subprocess.run(["umount", str(folder)], check=True)


def test_read_commands_work_on_a_read_only_store(stored_run, tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir()
    for name, data in snapshot(stored_run).items():
        (folder / name).write_bytes(data)
    release = _read_only_folder(folder)
    try:
        before = snapshot(folder)
        for args in (["runs", "list"], ["runs", "show", "last"], ["runs", "export", "last"],
                     ["report", "last", "-o", str(tmp_path / "r.html")]):
            result = run(*args, "--store", str(folder / "s.db"), cwd=tmp_path)
            assert result.returncode == 0, (args, result.stderr)
        assert snapshot(folder) == before
    finally:
        release()
    assert (tmp_path / "r.html").stat().st_size > 0


def test_runs_list_without_a_store_says_there_are_none_yet(tmp_path):
    result = run("runs", "list", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "no runs here yet (corvane evaluate "
                                                     "stores them in corvane-runs.db)\n")
    assert os.listdir(tmp_path) == []


def main_in_process(capsys, *args):
    from corvane import cli

    code = cli.main(list(args))
    out, err = capsys.readouterr()
    return code, out, err


def test_a_gzip_bomb_is_refused_once_it_unpacks_past_the_bound(tmp_path, monkeypatch, capsys):
    from corvane.data import sets

    monkeypatch.setattr(sets, "MAX_UNPACKED_BYTES", 16 << 20)
    path = tmp_path / "bomb.csv.gz"
    # 40 MB of digits in 40 gzip members of about a kilobyte each.
    path.write_bytes(gzip.compress(PRICES.encode()) + gzip.compress(b"9" * (1 << 20)) * 40)
    for args, flag in ((["data", "inspect", str(path)], "FILE"),
                       (["evaluate", "--csv", str(path), *SMALL, "--no-store"], "--csv")):
        code, out, err = main_in_process(capsys, *args)
        assert (code, out) == (2, "")
        assert err == (f"corvane {args[0]}: error: argument {flag}: cannot read {path}: it "
                       f"unpacks to more than {16 << 20} bytes (the bound on an unpacked CSV "
                       "file)\n")


TINY_CLOSE = PRICES.replace("2024-006,AAA,100.0", "2024-006,AAA,1e-320")
assert TINY_CLOSE != PRICES


@pytest.mark.parametrize("name,content,loads", [
    ("plain.csv", PRICES.encode(), True),
    ("packed.csv.gz", gzip.compress(PRICES.encode()), True),
    ("packed-but-named.csv", gzip.compress(PRICES.encode()), True),
    ("excel.csv", b"\xef\xbb\xbf" + PRICES.encode(), True),
    ("tiny.csv", TINY_CLOSE.encode(), False),
    ("header.csv", b"Date,Ticker,Price\n2024-001,AAA,1\n", False),
])
def test_inspect_and_evaluate_read_files_alike(tmp_path, capsys, name, content, loads):
    path = tmp_path / name
    path.write_bytes(content)
    inspected, report, _ = main_in_process(capsys, "data", "inspect", str(path))
    assert ("loads: yes" in report) == loads and (inspected == 0) == loads
    evaluated, out, err = main_in_process(capsys, "evaluate", "--csv", str(path), *SMALL,
                                          "--no-store", "--json")
    assert (evaluated == 0) == loads, err
    if loads:  # the record keeps no synthetic-data settings, which do not apply
        assert not {"mode", "n_symbols"} & set(json.loads(out)["config"])


def test_a_config_with_a_byte_order_mark_reads(tmp_path, capsys):
    (tmp_path / "agents.toml").write_text('\ufeff[mine]\nkind = "python"\nagent = "HoldCash"\n',
                                          encoding="utf-8")
    code, out, err = main_in_process(capsys, "evaluate", "--config", str(tmp_path / "agents.toml"),
                                     *SMALL, "--no-store")
    assert code == 0, err
    assert out.splitlines()[2].startswith("mine ")


@pytest.mark.parametrize("target", ["/etc/passwd", "./notes.txt"])
def test_an_agent_file_that_is_no_python_file_is_one_line(tmp_path, monkeypatch, capsys, target):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "notes.txt").write_text("not python")
    code, _, err = main_in_process(capsys, "evaluate", "--agent", f"{target}:X", *SMALL)
    assert code == 2
    assert err == (f"corvane evaluate: error: argument --agent: '{target}:X': '{target}' is not "
                   "a Python file (an agent file's name ends in .py)\n")
    assert os.listdir(tmp_path) == ["notes.txt"]


def test_the_progress_bar_draws_on_a_terminal_of_zero_columns():
    tqdm = pytest.importorskip("tqdm").tqdm
    import pty

    from corvane.cli import BarProgress

    master, slave = pty.openpty()  # a new terminal reports 0 columns until told its size
    with os.fdopen(slave, "w") as out:
        bar = BarProgress(out, tqdm)
        bar.start(10, ["a"])
        bar.advance(5, 5, 0, 0.0)
        bar.close()
    drawn = _read_to_end(master).decode()
    assert "5/10" in drawn


def _read_to_end(master: int) -> bytes:
    # The kernel hands a terminal's output to its other end asynchronously: one
    # read may see only part of it. Read until the closed side reports the end.
    chunks = []
    try:
        while True:
            chunk = os.read(master, 100_000)
            if not chunk:
                break
            chunks.append(chunk)
    except OSError:   # EIO: the other side is closed and everything was read
        pass
    finally:
        os.close(master)
    return b"".join(chunks)


@pytest.mark.parametrize("text", ["", "\n", "a", "a\n", "a\n\n", "a\r\nb\r\n", "a\nb", "\r\n\r",
                                  "x,y\n" * 7 + "tail"])
@pytest.mark.parametrize("block", [1, 3, 1 << 20])
def test_streamed_lines_are_the_loaders_lines(text, block):
    from corvane.data._table import iter_lines, split_lines

    assert list(iter_lines(text, block)) == split_lines(text)
