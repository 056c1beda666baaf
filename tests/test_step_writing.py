"""How the runner writes its steps: the same rows as the checked path, and a
step is reported only once committed, by a writer thread that stops the run
when a write fails."""

import time
from dataclasses import replace

import pytest

from corvane import recording
from corvane.agents import AgentSpec, EqualWeight, Momentum
from corvane.config import RunConfig
from corvane.runner import derive_seeds, plan_lanes, run_agents
from corvane.store import MemoryStore, SqliteStore, StoreError

CONFIG = RunConfig(agents=("a", "b"), n_seeds=3, n_days=30, n_boot=50)
LANES = plan_lanes(CONFIG, derive_seeds(CONFIG.salt, CONFIG.n_seeds))


def new_run(store, specs):
    return store.create_run(CONFIG.to_dict(), [lane.seed for lane in LANES],
                            [spec.name for spec in specs], {})


def run_into(store, specs):
    run_id = new_run(store, specs)
    run_agents(CONFIG, specs, LANES, store, run_id)
    return run_id


class Unruly(EqualWeight):
    """Raises on some days with a text no UTF-8 file can hold, longer than the store keeps."""

    def decide(self, observation):
        if observation["date"].endswith("5"):
            raise ValueError("lone \ud800 surrogate " + "x" * 70_000)
        return super().decide(observation)


def test_the_runners_rows_are_what_the_checked_path_stores(tmp_path):
    specs = [AgentSpec.of("odd \udcff name", Unruly), AgentSpec.of("b", Momentum)]
    memory = MemoryStore()
    with SqliteStore(tmp_path / "runs.db") as sqlite:
        stored = sqlite.steps(run_into(sqlite, specs))
    checked = memory.steps(run_into(memory, specs))
    assert len(stored) == 2 * 3 * 30
    assert any(record.error for record in stored)
    # Everything but the time each decision took, which no two runs share.
    assert [replace(r, latency_s=0.0) for r in stored] == \
        [replace(r, latency_s=0.0) for r in checked]


class SlowStore(SqliteStore):
    """Takes a while over every write of rows, and fails the one numbered `fail_at`."""

    fail_at = None

    def add_rows(self, run_id, rows):
        self.writes = getattr(self, "writes", 0) + 1
        time.sleep(0.01)
        if self.writes == self.fail_at:
            raise StoreError("run store: disk I/O error")
        super().add_rows(run_id, rows)


class Checking:
    """Progress that checks, whenever it is told of steps, that they are committed."""

    def __init__(self, store, run_id):
        self.store, self.run_id, self.steps = store, run_id, 0

    def start(self, total, agents):
        pass

    def advance(self, steps, decisions, tokens, cost):
        self.steps += steps
        assert self.steps <= len(self.store.steps(self.run_id))

    def agent_done(self, agent, summary):
        pass


@pytest.mark.parametrize("fail_at", [None, 3])
def test_steps_are_reported_only_once_committed_and_a_failed_write_stops_the_run(
        tmp_path, monkeypatch, fail_at):
    monkeypatch.setattr(recording, "COMMIT_INTERVAL_S", 0.0)  # a transaction per step
    specs = [AgentSpec.of("a", EqualWeight), AgentSpec.of("b", Momentum)]
    with SlowStore(tmp_path / "runs.db") as store:
        store.fail_at = fail_at
        run_id = new_run(store, specs)
        progress = Checking(store, run_id)
        if fail_at is None:
            run_agents(CONFIG, specs, LANES, store, run_id, progress)
            assert store.writes > 10  # each committed, and checked, on its own
        else:
            with pytest.raises(StoreError, match="disk I/O error"):
                run_agents(CONFIG, specs, LANES, store, run_id, progress)
        steps = store.steps(run_id)
    # Every step reported is committed, and (the run ended) every committed one reported.
    assert len(steps) == progress.steps == (2 * 3 * 30 if fail_at is None else len(steps))
    # Nothing stepped after a lost write was committed: each lane is whole up to its end.
    lanes = {}
    for record in steps:
        lanes.setdefault((record.agent_index, record.seed_index), []).append(record.step)
    assert all(lane == list(range(len(lane))) for lane in lanes.values())
