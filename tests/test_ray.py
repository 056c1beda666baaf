import dataclasses
import functools
import json
import sys

import pytest

ray = pytest.importorskip("ray")

from corvane import corvane_py as native  # noqa: E402
import corvane.ray  # noqa: E402
from corvane import runner  # noqa: E402
from corvane.config import RunConfig  # noqa: E402
from corvane.ray import run_blocks, seed_blocks  # noqa: E402

SALT = b"ray-test-salt-0123456789"


def episode_block(block):
    """One agent over a block of seeds: the kind of work an evaluation splits up."""
    strategy, slots = block
    results = []
    for slot in slots:
        seed = native.sealed_seed(SALT, slot)
        env = native.TradingEnv(n_days=40, seed=seed, distribution_mode="hard")
        observation = json.loads(env.reset())
        returns, done = [], False
        while not done:
            decision = strategy_decision(strategy, observation)
            text, reward, done, _ = env.step(json.dumps(decision))
            observation = json.loads(text)
            returns.append(reward)
        results.append({"seed": seed, "returns": returns, "score": json.loads(native.score_run(returns))})
    return results


def strategy_decision(strategy, observation):
    if strategy == "broken":
        raise ValueError(f"agent failed at {observation['date']}")
    orders = []
    for snapshot in observation["symbols"]:
        closes = snapshot["close_history"]
        up = len(closes) > 1 and closes[-1] > closes[0]
        weight = 0.25 if (up if strategy == "momentum" else not up) else 0.0
        orders.append({"symbol": snapshot["symbol"], "action": "buy", "target_weight": weight})
    return {"orders": orders}


@pytest.fixture(scope="module")
def local_ray():
    # Workers import this module by value: it is not on their path.
    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield
    ray.shutdown()


def test_results_on_ray_are_byte_identical_to_the_local_run(local_ray):
    blocks = [(strategy, slots) for strategy in ("momentum", "reversal")
              for slots in seed_blocks(7, 3)]
    finished = []
    remote = run_blocks(episode_block, blocks, on_result=lambda i, r: finished.append(i))
    local = [episode_block(block) for block in blocks]
    assert json.dumps(remote) == json.dumps(local)
    assert sorted(finished) == list(range(len(blocks)))


CONFIG = RunConfig(agents=("Momentum", "HoldCash", "MeanReversion"), n_seeds=5, n_days=30,
                   n_boot=200, mandates=True, mode="hard")


def on_ray(block_size):
    """What --ray hands the runner in place of its local loop."""
    return functools.partial(corvane.ray.run_agents, block_size=block_size)


@pytest.mark.parametrize("block_size, replicates", [(None, 1), (2, 1), (2, 2)])
def test_an_evaluation_on_ray_is_byte_identical_to_the_local_one(local_ray, block_size,
                                                                 replicates):
    config = dataclasses.replace(CONFIG, replicates=replicates)
    local = json.dumps(runner.evaluate(config))
    assert json.dumps(runner.evaluate(config, run=on_ray(block_size))) == local


def test_steps_reach_the_store_as_in_a_local_run(local_ray):
    store_module = pytest.importorskip("corvane.store")

    def stored_steps(run=None):
        store = store_module.MemoryStore()
        document = runner.evaluate(CONFIG, store=store, run=run)
        run_id = store.resolve("last")
        assert store.result(run_id) == document
        # Wall-clock latency is the one field that may differ between two runs.
        return [dataclasses.replace(s, latency_s=0.0) for s in store.steps(run_id)]

    local = stored_steps()
    assert stored_steps(on_ray(2)) == local
    assert len(local) == 3 * 5 * 30


def test_a_resumed_run_replays_each_lanes_own_stored_steps(local_ray):
    """Stored steps reach the block and lane they belong to, wherever the block runs."""
    store_module = pytest.importorskip("corvane.store")
    config = dataclasses.replace(CONFIG, mandates=False)
    specs = [runner.load_agent(a, config) for a in config.agents]
    seeds = runner.derive_seeds(config.salt, config.n_seeds)
    lanes = runner.plan_lanes(config, seeds)
    # The stored steps come from other agents, so a replay on the wrong lane or
    # agent shows in the results.
    store = store_module.MemoryStore()
    run_id = store.create_run(config.to_dict(), seeds, list(config.agents), {})
    runner.run_agents(config, specs[::-1], lanes, store, run_id)
    stored = runner.prior_steps(store, run_id, len(specs))
    prior = {agent: {lane: records[:7 + lane] for lane, records in stored[agent].items()
                     if lane in (1, 3, 4)}
             for agent in (0, 2)}
    local = runner.run_agents(config, specs, lanes, prior=prior)
    remote = corvane.ray.run_agents(config, specs, lanes, prior=prior, block_size=2)
    assert [r.lanes for r in remote] == [r.lanes for r in local]
    fresh = runner.run_agents(config, specs, lanes)
    assert local[0].lanes != fresh[0].lanes and local[1].lanes == fresh[1].lanes


def test_an_arena_on_ray_is_byte_identical_to_the_local_one_and_stores_the_same_steps(
        local_ray):
    from corvane.arena import ArenaSettings, arena, run_markets_on_ray
    from corvane.store import MemoryStore

    config = dataclasses.replace(CONFIG, n_seeds=3)
    settings = ArenaSettings(crowd=3, impact_exponent=0.6)

    def run(on=None):
        store = MemoryStore()
        document = arena(config, store=store, settings=settings, run=on)
        steps = store.steps(store.resolve("last"))
        steps = [dataclasses.replace(s, latency_s=0.0) for s in steps]
        return json.dumps(document), steps

    assert run(functools.partial(run_markets_on_ray, block_size=2)) == run()


def test_a_failing_block_raises_its_own_error(local_ray):
    blocks = [("momentum", range(0, 2)), ("broken", range(2, 3))]
    with pytest.raises(ValueError, match="agent failed at 2025-001"):
        run_blocks(episode_block, blocks)


@pytest.mark.parametrize("n_seeds, size, expected", [
    (7, 3, [range(0, 3), range(3, 6), range(6, 7)]),
    (4, 4, [range(0, 4)]),
    (2, 5, [range(0, 2)]),
    (0, 2, []),
])
def test_seed_blocks(n_seeds, size, expected):
    assert seed_blocks(n_seeds, size) == expected


def test_seed_blocks_refuses_an_empty_block():
    with pytest.raises(ValueError, match="block_size must be at least 1"):
        seed_blocks(3, 0)
