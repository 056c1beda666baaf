"""The leaderboard's one column table: a column added there shows everywhere, and the text
table and the report read every cell alike."""

import html
import math
import re
from pathlib import Path

import pytest

from corvane import leaderboard, scoring
from corvane.cli import main
from corvane.leaderboard import Column
from corvane.report.charts import seed_curves

RUN = ["--agent", "HoldCash", "--agent", "Momentum", "--seeds", "2", "--n-days", "10",
       "--n-boot", "20", "--no-progress"]


def steps_taken(record):
    return str(sum(entry["steps"] for entry in record["per_seed"]))


@pytest.fixture
def steps_column():
    column = Column("steps", "steps taken over all seeds and replicates", steps_taken)
    leaderboard.register_column(column)
    yield column
    leaderboard.unregister_column("steps")


def test_a_registered_column_shows_in_the_table_the_report_and_explain(
        steps_column, tmp_path, capsys):
    store = str(tmp_path / "runs.db")
    assert main(["evaluate", *RUN, "--store", store]) == 0
    table = capsys.readouterr().out.splitlines()
    assert re.search(r"process  steps  vs first", table[0])
    assert [line.split()[0] for line in table[2:4]] == ["HoldCash", "Momentum"]
    assert all(" 20  " in line for line in table[2:4])

    assert main(["report", "last", "--store", store, "--output", str(tmp_path / "r.html")]) == 0
    page = (tmp_path / "r.html").read_text(encoding="utf-8")
    assert "<th>process</th><th>steps</th><th class=\"text\">vs first</th>" in page
    assert "<dt>steps</dt><dd>steps taken over all seeds and replicates</dd>" in page

    capsys.readouterr()
    assert main(["evaluate", "--explain"]) == 0
    legend = capsys.readouterr().out.splitlines()
    labels = [line.split("  ")[0].strip() for line in legend[:len(leaderboard.LEGEND)]]
    assert labels.index("steps") + 1 == labels.index("vs first")
    assert any(line.startswith("steps ") and line.endswith("over all seeds and replicates")
               for line in legend)


def test_unregistering_restores_every_legend():
    before = (list(leaderboard.COLUMNS), list(leaderboard.LEGEND), scoring.format_legend())
    leaderboard.register_column(Column("x", "an extra", lambda r: "1"), before="note")
    assert ("x", "an extra") in scoring.LEGEND
    leaderboard.unregister_column("x")
    assert (list(leaderboard.COLUMNS), list(leaderboard.LEGEND),
            scoring.format_legend()) == before


@pytest.mark.parametrize("label, before, message", [
    ("DSR", "vs first", "already has a column 'DSR'"),
    ("new", "nowhere", "no leaderboard column 'nowhere'"),
])
def test_a_refused_registration_changes_nothing(label, before, message):
    columns = list(leaderboard.COLUMNS)
    with pytest.raises(ValueError, match=re.escape(message)):
        leaderboard.register_column(Column(label, "", str), before=before)
    assert leaderboard.COLUMNS == columns


def failing_record():
    return {"agent": "a", "score": {"composite": 0.0, "deflated_sharpe": 0.5, "psr": 0.5,
                                    "bootstrap_p": 0.5, "passed_k": False,
                                    "worst_run_drawdown": 0.1},
            "dsr_ci": {"lo": 0.1, "hi": 0.9}, "vs_first": None, "per_seed": [{}],
            "seeds_passed": 0, "median_return": 0.0, "process": {"warn": 0, "block": 0},
            "cost_usd": 0.0, "errors": 2, "invalid_decisions": 1, "retries": 3,
            "unknown_symbol_orders": 0, "budget_exhausted": True, "mandate_breach": None,
            "gate": "pass^k: PSR 0.5000 below 0.9",
            "first_failure": "seed 7, step 3 failed: " + "x" * 200}


def test_the_page_and_the_text_table_say_the_same_note():
    from corvane.report.page import column_table

    document = {"agents": [failing_record()], "seeds": [7], "config": {},
                "salt_is_demo": False}
    row = scoring.format_table(document).splitlines()[2]
    note = leaderboard.note_text(document["agents"][0])
    assert row.endswith(note) and "3 retries" in note and note.endswith("xxx...")
    cells = column_table(leaderboard.shown_columns(document), document["agents"], "t")
    assert f'<td class="text">{html.escape(note)}</td>' in cells


def test_an_agents_error_with_line_breaks_stays_on_its_row():
    record = {**failing_record(), "first_failure": "seed 7, step 3 failed: ValueError: a\nb\rc"}
    document = {"agents": [record], "seeds": [7], "config": {}, "salt_is_demo": False}
    lines = scoring.format_table(document).splitlines()
    assert lines[2].endswith("ValueError: a\\x0ab\\x0dc")


def test_a_damaged_record_shows_dashes_not_a_crash():
    document = {"agents": [{"agent": "a", "score": "broken", "per_seed": None}], "seeds": [7],
                "config": {}, "salt_is_demo": False}
    row = scoring.format_table(document).splitlines()[2].split()
    assert row[0] == "a" and set(row[1:]) <= {"-", "n/a", "(reference)"}


@pytest.mark.parametrize("rewards, total", [
    ([], 0.0),
    ([0.1, -0.1], (1.1 * 0.9) - 1.0),
    ([0.1, None, 0.2], None),           # an unknown step: the wealth after it is unknown
    ([0.1, math.inf], None),
    ([math.nan], None),
])
def test_total_return_is_the_last_point_of_the_charts_equity(rewards, total):
    assert scoring.total_return(rewards) == total
    equity, _ = seed_curves([rewards])
    last = equity[0, -1]
    assert (last - 1.0 == total) if total is not None else not math.isfinite(last)


def test_readme_legend_is_the_one_the_table_draws():
    readme = Path(__file__).resolve().parent.parent / "README.md"
    found = re.search(r"<!-- legend:[^>]*-->\n(.*?)\n<!-- end of legend -->",
                      readme.read_text(encoding="utf-8"), flags=re.S)
    assert found, "README.md has lost its legend markers"
    assert found.group(1) == leaderboard.legend_markdown(), \
        "README's legend is stale: paste corvane.leaderboard.legend_markdown() between its markers"


@pytest.mark.parametrize("module, names", [
    ("corvane.scoring", ["LEGEND", "RULES_LEGEND", "VERDICT_LABELS", "NOTE_FAILURE_CHARS",
                         "format_table", "format_legend", "size_warning"]),
    ("corvane.report.page", ["LEADERBOARD_COLUMNS"]),
    ("corvane.board", ["COLUMNS", "LEGEND", "TEXT_COLUMNS", "VERDICT_LABELS", "export_document",
                       "format_standing", "interval_text", "revealed", "track_facts",
                       "versus_text"]),
])
def test_names_from_before_the_column_table_still_import(module, names):
    imported = __import__(module, fromlist=names)
    assert all(getattr(imported, name) is not None for name in names)
    with pytest.raises(AttributeError):
        getattr(imported, "no_such_name")
