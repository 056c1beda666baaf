"""verifiers adapter: trading episodes as a multi-turn environment for training language models.

``load_environment()`` returns a multi-turn environment whose dataset rows are
episodes: each row holds a sealed seed and a scenario. The model sees the
first observation, answers with a decision, and each following turn brings the
next observation, until the episode's data run out: the system message and the
observations are the ones `corvane evaluate` shows a model agent. The rubric
scores the rollout's per-step returns with the engine's own ``score_run``: the
composite score is the reward, the total return a second reward function
(weight 0 unless asked for, so it is logged beside the composite).

An answer that is not a valid decision is replaced by a hold, counted, and the
model is told so in the next turn; the episode goes on.

Install with ``pip install 'corvane[verifiers]'``.
"""

from __future__ import annotations

import json
import math

from . import library_missing

try:
    import verifiers as vf
    from datasets import Dataset
except ImportError as exc:  # pragma: no cover - exercised only without the extra
    raise library_missing(__name__, "verifiers") from exc

from .. import corvane_py as native
from .. import scoring
from ..config import PUBLIC_SALT
from ..llm import render_observation, system_text
from ..llm.answers import extract_decision
from ..outcome import HOLD

__all__ = ["TradingEpisodeEnv", "load_environment", "extract_decision", "PUBLIC_SALT"]

# The chat agent's own system message: a model trained here meets the same
# task text and decision contract when `corvane evaluate` runs it.
SYSTEM_PROMPT = system_text()


def _shown(observation: str) -> str:
    """An observation of the engine as the chat agent shows it to its model."""
    return render_observation(json.loads(observation))


def _finite_or_nan(value: float) -> float:
    return value if math.isfinite(value) else float("nan")


def total_return(returns: list[float]) -> float:
    total = scoring.total_return(returns)
    return math.nan if total is None else total


class TradingEpisodeEnv(vf.MultiTurnEnv):
    """One trading episode per dataset row; each turn the model answers an observation."""

    def __init__(self, periods_per_year: float = 252.0, n_trials: int = 0, **kwargs):
        super().__init__(**kwargs)
        self.periods_per_year = periods_per_year
        self.n_trials = n_trials
        # Native environments live beside the rollout state, keyed by the
        # rollout's id, so the state itself stays plain data.
        self._live: dict[str, native.TradingEnv] = {}

    @staticmethod
    def build_env(info: dict) -> native.TradingEnv:
        return native.TradingEnv(
            n_symbols=info["n_symbols"],
            n_days=info["n_days"],
            seed=int(info["seed"]),
            window_start=info["window_start"],
            distribution_mode=info["distribution_mode"],
        )

    async def setup_state(self, state, **kwargs):
        env = self.build_env(state["info"])
        env.reset()
        self._live[state["trajectory_id"]] = env
        state["corvane"] = {"returns": [], "navs": [], "invalid_decisions": 0, "done": False}
        return state

    async def env_response(self, messages, state, **kwargs):
        episode = state["corvane"]
        env = self._live[state["trajectory_id"]]
        answer = messages[-1]
        content = answer.get("content") if isinstance(answer, dict) else getattr(answer, "content", None)
        decision = extract_decision(content if isinstance(content, str) else None)
        notes = []
        if decision is None:
            episode["invalid_decisions"] += 1
            decision = HOLD
            notes.append("Your answer was not a valid decision; a hold was applied.")
        observation, reward, done, info = env.step(decision)
        episode["returns"].append(_finite_or_nan(reward))
        episode["navs"].append(json.loads(info)["nav"])
        if done:
            episode["done"] = True
            notes.append(f"The episode is over. Total return: {total_return(episode['returns']):.6f}.")
            state["final_env_response"] = [vf.UserMessage(content="\n".join(notes))]
            return state["final_env_response"]
        return [vf.UserMessage(content="\n".join(notes + [_shown(observation)]))]

    @vf.cleanup
    async def release_env(self, state, **kwargs):
        self._live.pop(state.get("trajectory_id"), None)

    def score_returns(self, returns: list[float]) -> dict:
        """The engine's score record of one episode's per-step returns."""
        return json.loads(native.score_run(returns, n_trials=self.n_trials,
                                           periods_per_year=self.periods_per_year))


def _rubric(env_ref: list, return_weight: float) -> vf.Rubric:
    # Reward functions receive the rollout state; the scoring settings live on
    # the environment, which exists only after the rubric is built.
    def composite(state, **kwargs) -> float:
        score = env_ref[0].score_returns(state["corvane"]["returns"])["composite"]
        return 0.0 if score is None else score

    def episode_return(state, **kwargs) -> float:
        return total_return(state["corvane"]["returns"])

    def invalid_decisions(state, **kwargs) -> float:
        return float(state["corvane"]["invalid_decisions"])

    rubric = vf.Rubric()
    rubric.add_reward_func(composite, weight=1.0)
    rubric.add_reward_func(episode_return, weight=return_weight)
    rubric.add_metric(invalid_decisions)
    return rubric


def episode_rows(salt: bytes, first_slot: int, n_rows: int, modes: tuple[str, ...],
                 n_symbols: int, steps: int, warmup: int) -> list[dict]:
    """Dataset rows: sealed seed, scenario, and the first observation as the question."""
    rows = []
    for k in range(n_rows):
        slot = first_slot + k
        info = {
            "slot": slot,
            # The seed is a full 64-bit value; kept as text so dataset columns
            # (64-bit signed) cannot overflow.
            "seed": str(native.sealed_seed(salt, slot)),
            "distribution_mode": modes[slot % len(modes)],
            "n_symbols": n_symbols,
            "n_days": warmup + steps,
            "window_start": warmup,
        }
        first = TradingEpisodeEnv.build_env(info).reset()
        rows.append({
            "question": f"A new episode of {steps} trading days begins.\n{_shown(first)}",
            "answer": "",
            "info": json.dumps(info),
        })
    return rows


def load_environment(
    n_rows: int = 64,
    n_eval_rows: int = 16,
    salt: bytes | str = PUBLIC_SALT,
    first_slot: int = 0,
    modes: tuple[str, ...] | list[str] = ("calm",),
    n_symbols: int = 4,
    steps: int = 20,
    warmup: int = 20,
    return_weight: float = 0.0,
    n_trials: int = 0,
    periods_per_year: float = 252.0,
    system_prompt: str = SYSTEM_PROMPT,
    **kwargs,
) -> TradingEpisodeEnv:
    """A multi-turn trading environment, one episode per dataset row.

    Training rows use sealed seed slots ``first_slot .. first_slot+n_rows-1``;
    evaluation rows the ``n_eval_rows`` slots after them, so the two never share
    a scenario. Slot k plays the scenario family ``modes[k % len(modes)]``. Each
    episode has ``warmup`` bars of visible history and ``steps`` decisions.
    Other keyword arguments go to the environment (``max_turns``,
    ``sampling_args``, ...).
    """
    salt_bytes = salt.encode("utf-8") if isinstance(salt, str) else bytes(salt)
    modes = tuple(modes)
    if not modes:
        raise ValueError("modes must name at least one scenario family")
    if n_rows < 1 or n_eval_rows < 0 or steps < 1 or warmup < 0:
        raise ValueError("need n_rows >= 1, n_eval_rows >= 0, steps >= 1 and warmup >= 0")
    # Refuse a short salt or an unknown mode here, not inside a dataset build.
    native.sealed_seed(salt_bytes, first_slot)
    for mode in modes:
        native.generate_scenario_json(0, 1, 2, mode)
    native.score_run([], n_trials=n_trials, periods_per_year=periods_per_year)

    def rows(start: int, count: int):
        return lambda: Dataset.from_list(
            episode_rows(salt_bytes, start, count, modes, n_symbols, steps, warmup))

    env_ref: list = []
    env = TradingEpisodeEnv(
        dataset=rows(first_slot, n_rows),
        eval_dataset=rows(first_slot + n_rows, n_eval_rows) if n_eval_rows else None,
        system_prompt=system_prompt,
        rubric=_rubric(env_ref, return_weight),
        periods_per_year=periods_per_year,
        n_trials=n_trials,
        env_id="corvane-trading",
        **kwargs,
    )
    env_ref.append(env)
    return env
