"""The trading benchmark as an Inspect task: samples, solver, scorer and metric.

One sample per sealed seed. The solver plays the seed's episode with Corvane's
own runner, the model answering through Inspect (so every Inspect provider,
its retries, rate limits and caching apply); the scorer keeps the seed's
returns and its `score_run` record; the metric scores all samples with the
same kernel and the same document `corvane evaluate` builds.
"""

from __future__ import annotations

import json
import math
import os
from collections import deque
from dataclasses import asdict, fields, replace

from inspect_ai import Epochs, Task, task
from inspect_ai.dataset import Sample
from inspect_ai.model import (
    ChatMessageAssistant,
    ChatMessageSystem,
    ChatMessageUser,
    GenerateConfig,
    ResponseSchema,
    get_model,
)
from inspect_ai.scorer import Score, SampleScore, Target, metric, score_reducer, scorer
from inspect_ai.solver import TaskState, solver
from inspect_ai.util import JSONSchema

from ... import corvane_py as native
from ...agents import AgentSpec
from ...config import DEMO_SALT, ConfigError, RunConfig
from ...llm import InvalidDecision, read_decision, render_observation, repair_request, system_text
from ...runner import (
    AgentResult,
    Lane,
    LaneResult,
    derive_seeds,
    plan_lanes,
    replicate_exec_seed,
    run_agents_async,
)
from ...scoring import _floats, build_document, total_return
from ...usage import Usage

# The name the agent has in every document scored inside Inspect; an imported
# log names the model instead.
AGENT = "inspect"
SALT_ENV = "CORVANE_SALT"
# Where a sample's episode is kept in Inspect's per-sample store (and so in the log).
STEPS_KEY = "corvane:steps"
LANE_KEY = "corvane:lane"


class TaskError(ValueError):
    """A task argument that cannot be used; the text names it."""


@task
def trading(seeds: int = 8, n_days: int = 120, data: str | None = None, mode: str = "calm",
            n_symbols: int = 4, salt: str | None = None, history: int = 0,
            mandates: bool = False, replicates: int = 1, n_boot: int = 1000,
            n_trials: int = 0, system_prompt: str | None = None) -> Task:
    """Corvane's trading benchmark: one sample per sealed seed.

    `replicates` are Inspect's epochs: each plays every seed again on the same
    prices with its own slippage draws and model samples, and the kernel scores
    them as executions of one evaluation (so `--epochs K` is `replicates=K`).
    Without `salt`, the salt is read from the CORVANE_SALT environment variable,
    and without that the public demonstration salt is used. Task arguments are
    written into the eval log, so a secret salt belongs in CORVANE_SALT.
    """
    if isinstance(history, bool) or not isinstance(history, int) or history < 0:
        raise TaskError(f"history: must be an integer >= 0 (got {history!r})")
    if data is not None and (mode != "calm" or n_symbols != 4):
        raise TaskError("mode and n_symbols do not apply to data (the data give the "
                        "instruments)")
    try:
        config = RunConfig(agents=(AGENT,), salt=_salt(salt), n_seeds=seeds, n_days=n_days,
                           data=data, mode=mode, n_symbols=n_symbols, mandates=mandates,
                           n_boot=n_boot, n_trials=n_trials, replicates=replicates,
                           retries=0)
        seed_list = derive_seeds(config.salt, config.n_seeds)
        lanes = plan_lanes(config, seed_list, _data_text(config), "data")
    except ConfigError as exc:
        raise TaskError(str(exc)) from None
    record = config.to_dict()
    # The seed is the sample's id: a retried eval with another salt shares no
    # sample with the first, so no evaluation mixes the seeds of two salts.
    samples = [Sample(input=f"Trade seed {lane.seed} for {lane.n_steps} steps.",
                      id=str(lane.seed), metadata={"seed": lane.seed, "seed_index": i,
                                                 "n_steps": lane.n_steps,
                                                 "window": lane.window})
               for i, lane in enumerate(lanes)]
    salt_is_demo = config.salt == DEMO_SALT
    return Task(
        dataset=samples,
        solver=trading_agent(record, history=history, system_prompt=system_prompt),
        scorer=trading_scorer(record),
        metrics=[kernel(record, salt_is_demo)],
        epochs=Epochs(config.replicates, reducer=episodes()),
        metadata={"corvane": {"config": record, "seeds": seed_list,
                              "salt_is_demo": salt_is_demo, "spec_hash": native.spec_hash()}},
    )


def _salt(salt) -> bytes:
    if salt is None:
        salt = os.environ.get(SALT_ENV)
    if salt is None:
        return DEMO_SALT
    if not isinstance(salt, str):
        raise TaskError("salt: must be text")
    return salt.encode("utf-8")


def _data_text(config: RunConfig):
    if config.data is None:
        return None
    from ... import data

    try:
        return data.load_dataset(config.data)
    except data.DataError as exc:
        raise TaskError(f"data: {exc}") from None


# -- the solver ------------------------------------------------------------------


def _decision_schema() -> ResponseSchema:
    """The published decision schema with its references written out, for
    structured output (which takes no references); the model reports no cost,
    Inspect counts it."""
    published = json.loads(native.decision_schema_json())
    definitions = published.get("$defs", {})

    def resolve(node):
        if isinstance(node, dict):
            ref = node.get("$ref")
            if isinstance(ref, str) and ref.startswith("#/$defs/"):
                merged = {**definitions[ref[len("#/$defs/"):]],
                          **{k: v for k, v in node.items() if k != "$ref"}}
                return resolve(merged)
            return {k: resolve(v) for k, v in node.items()
                    if k not in ("$defs", "$schema", "$id", "title")}
        if isinstance(node, list):
            return [resolve(v) for v in node]
        return node

    schema = resolve(published)
    schema["properties"].pop("cost", None)
    return ResponseSchema(name="decision", json_schema=JSONSchema.model_validate(schema),
                          description="one trading decision")


class InspectModelAgent:
    """A chat agent whose model is Inspect's: the chat agent's observation text,
    system message, lenient reading and one repair turn; Inspect's usage and
    cost. The whole conversation goes into the sample's messages, for the log
    viewer. A model failure (after Inspect's own retries) ends the episode: the
    sample errors, so `eval-retry` and eval sets can run it again."""

    def __init__(self, state: TaskState, history: int, system_prompt):
        self.state = state
        self.model = get_model()
        self.system_prompt = system_prompt
        self.config = GenerateConfig(response_schema=_decision_schema())
        self.past = deque(maxlen=history)
        self.failure = None

    async def decide(self, observation: dict) -> dict:
        if self.failure is not None:
            raise self.failure
        try:
            return await self._decide(observation)
        except InvalidDecision:
            raise
        except Exception as exc:  # a model that cannot answer; see the class docstring
            self.failure = exc
            raise

    async def _decide(self, observation: dict) -> dict:
        system = ChatMessageSystem(content=system_text(observation.get("mandate"),
                                                       self.system_prompt))
        if not self.state.messages or self.state.messages[0].role != "system":
            self.state.messages = [system]
        user = render_observation(observation)
        messages = [system]
        for past_user, past_decision in self.past:
            messages += [ChatMessageUser(content=past_user),
                         ChatMessageAssistant(content=past_decision)]
        messages.append(ChatMessageUser(content=user))
        self.state.messages.append(messages[-1])
        answer, cost = await self._ask(messages)
        text, problem = read_decision(answer)
        if problem is not None:
            messages += [ChatMessageAssistant(content=answer),
                         ChatMessageUser(content=repair_request(problem))]
            self.state.messages.append(messages[-1])
            answer, repair_cost = await self._ask(messages)
            cost = {k: cost[k] + repair_cost[k] for k in cost}
            text, problem = read_decision(answer)
            if problem is not None:
                raise InvalidDecision(f"{self.model}: the answer is not a valid decision "
                                      f"after one repair turn: {problem}", Usage.from_dict(cost))
        self.past.append((user, text))
        decision = json.loads(text)
        decision["cost"] = cost
        return decision

    async def _ask(self, messages: list) -> tuple:
        output = await self.model.generate(messages, config=self.config)
        self.state.output = output
        self.state.messages.append(output.message)
        return output.completion, usage_cost(output.usage)


def usage_cost(usage) -> dict:
    """A decision's cost from Inspect's own accounting of one model call."""
    if usage is None:
        return {"cost_usd": 0.0, "tokens_in": 0, "tokens_out": 0, "reasoning_tokens": 0}
    tokens_in = (usage.input_tokens + (usage.input_tokens_cache_read or 0)
                 + (usage.input_tokens_cache_write or 0))
    return {"cost_usd": float(usage.total_cost or 0.0), "tokens_in": tokens_in,
            "tokens_out": usage.output_tokens, "reasoning_tokens": usage.reasoning_tokens or 0}


@solver
def trading_agent(config: dict, history: int = 0, system_prompt: str | None = None):
    """Plays the sample's seed with the task's model, one decision per step."""
    run_config = RunConfig.from_dict(config)
    csv_text = []   # the data set, read once by the first sample that needs it

    async def solve(state: TaskState, generate) -> TaskState:
        from ...store import MemoryStore

        if run_config.data is not None and not csv_text:
            csv_text.append(_data_text(run_config))
        lane = plan_lanes(run_config, [state.metadata["seed"]],
                          csv_text[0] if csv_text else None, "data")[0]
        replicate = state.epoch - 1
        if replicate:
            lane = replace(lane, replicate=replicate,
                           exec_seed=replicate_exec_seed(lane.seed, replicate))
        agent = InspectModelAgent(state, history, system_prompt)
        store = MemoryStore()
        run_id = store.create_run(config, [lane.seed], [AGENT], {})
        results = await run_agents_async(run_config, [AgentSpec(AGENT, lambda: agent)], [lane],
                                         store, run_id)
        # Kept before a failure is raised: when Inspect ends a sample at one of
        # its limits, it scores what was played, the rest held (as a spent
        # budget holds in `corvane evaluate`).
        state.store.set(LANE_KEY, asdict(results[0].lanes[0]))
        state.store.set(STEPS_KEY, [asdict(step) for step in store.steps(run_id)])
        if agent.failure is not None:
            raise agent.failure
        return state

    return solve


# -- the scorer and the metric -------------------------------------------------------


@scorer(metrics=[])
def trading_scorer(config: dict):
    """The seed's returns and its own `score_run` record; the value is its total return."""
    run_config = RunConfig.from_dict(config)

    async def score(state: TaskState, target: Target) -> Score:
        lane = state.store.get(LANE_KEY)
        series = _floats(lane["rewards"])
        record = json.loads(native.score_run(series, run_config.n_trials,
                                             run_config.periods_per_year))
        total = total_return(series)
        return Score(
            value={"total_return": total, "psr": record["psr"]},
            answer=f"{len(series)} steps",
            explanation=(f"total return {_text(total)}, PSR {_text(record['psr'])}; "
                         f"{lane['invalid']} invalid decisions, {lane['errors']} errors"),
            metadata={"seed": lane["seed"], "seed_index": state.metadata["seed_index"],
                      "window": state.metadata.get("window"), "lane": lane,
                      "score_run": record})

    return score


def _text(value) -> str:
    return "n/a" if value is None else f"{value:.4f}"


@score_reducer
def episodes():
    """Keeps every epoch's episode of a seed (the metric scores them as
    replicates); the value is the epochs' mean."""

    def reduce(scores: list[Score]) -> Score:
        ordered = sorted(scores, key=lambda s: s.metadata["lane"]["replicate"])
        value = {}
        for key in ordered[0].value:
            known = [s.value[key] for s in ordered if s.value.get(key) is not None]
            value[key] = math.fsum(known) / len(known) if known else None
        first = ordered[0].metadata
        return Score(value=value, metadata={
            "seed": first["seed"], "seed_index": first["seed_index"],
            "window": first["window"], "lanes": [s.metadata["lane"] for s in ordered]})

    return reduce


@metric
def kernel(config: dict, salt_is_demo: bool = True):
    """The whole scoring kernel over every sample, as `corvane evaluate` scores an agent."""

    def compute(scores: list[SampleScore]) -> dict:
        if not scores:
            return {}
        document = kernel_document(config, [s.score.metadata for s in scores], salt_is_demo)
        return headline(document["agents"][0])

    return compute


_LANE_FIELDS = {f.name for f in fields(LaneResult)}


def kernel_document(config: dict, samples: list, salt_is_demo: bool, agent: str = AGENT) -> dict:
    """The `corvane evaluate` document of one agent from the samples (each the
    reducer's metadata: the seed and its episodes, one per replicate)."""
    samples = sorted(samples, key=lambda s: s["seed_index"])
    replicates = {len(s["lanes"]) for s in samples}
    if len(replicates) != 1:
        raise ValueError("every seed needs the same number of epochs to be scored")
    run_config = RunConfig.from_dict(config, agents=(agent,), replicates=replicates.pop())
    lanes = [Lane(s["seed"], len(s["lanes"][0]["rewards"]), window=s.get("window"))
             for s in samples]
    # The runner's layout: replicate by replicate, each in seed order.
    results = [LaneResult(**{k: v for k, v in s["lanes"][r].items() if k in _LANE_FIELDS})
               for r in range(run_config.replicates) for s in samples]
    return build_document(run_config, [s["seed"] for s in samples], lanes,
                          [AgentResult(AgentSpec(agent, None), results)], salt_is_demo)


def headline(record: dict) -> dict:
    """The numbers of the leaderboard's row, as metrics (None is left out)."""
    score, interval = record["score"], record["dsr_ci"]
    return {
        "composite": record["composite"],
        "dsr": score["deflated_sharpe"],
        "dsr_lo": interval.get("lo"),
        "dsr_hi": interval.get("hi"),
        "psr": score["psr"],
        "p_value": score["bootstrap_p"],
        "pass_k": record["replicates_passed"] / record["replicates"],
        "seeds_passed": record["seeds_passed"] / len(record["per_seed"]),
        "worst_drawdown": record["worst_seed_drawdown"],
        "median_return": record["median_return"],
        "process_warn": record["process"].get("warn", 0),
        "process_block": record["process"].get("block", 0),
        "cost_usd": record["cost_usd"],
        "invalid_decisions": record["invalid_decisions"],
        "unknown_symbol_orders": record["unknown_symbol_orders"],
        "errors": record["errors"],
    }
