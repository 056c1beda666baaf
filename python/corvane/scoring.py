"""Scoring an evaluation: submissions, per-seed records, the table and its legend.

Each agent is scored once with the whole kernel. A run is one execution of
the whole evaluation: the agent's episodes over every seed, in seed order,
concatenated (returns, process trace, stated confidences, reported cost). With
K replicates the submission holds K runs scored as K executions of one window,
so the kernel averages them bar by bar and pass^k asks every replicate to
pass. It is deflated for every agent on the leaderboard and every declared
trial. Beside it: each seed scored from its own episodes, the seed-bootstrap
interval and the paired comparison with the first agent (both resampling
seeds, each seed's returns averaged over the replicates).
"""

from __future__ import annotations

import json
import math
import statistics
from functools import lru_cache

from . import __version__
from . import corvane_py as native
from .config import MAX_U32

# The kernel's fixed thresholds, as its scoring configuration sets them.
DSR_THRESHOLD = 0.95
RUN_PSR_THRESHOLD = 0.9
BOOTSTRAP_ALPHA = 0.05
KERNEL_BASE_TRIALS = 50
# The harness's own gate with --mandates: the mean breach over seeds an agent
# may have and still be ranked.
MANDATE_BREACH_LIMIT = 0.05
# Below these sizes the seed bootstrap has too little to resample.
RELIABLE_SEEDS = 8
RELIABLE_N_BOOT = 200

LEGEND = [
    ("composite", "the headline score: the DSR when the agent passes every gate below, "
                  "else 0 (the note column names the first gate that failed)"),
    ("DSR", "deflated Sharpe ratio of all seeds' returns pooled: the probability that the "
            f"Sharpe ratio beats the best of {KERNEL_BASE_TRIALS} + n_trials tries of pure luck "
            "(n_trials = agents on this leaderboard - 1 + declared trials)"),
    ("DSR interval", "95% seed-bootstrap interval of the DSR: resamples whole seeds, so a wide "
                     "interval means the result depends on which periods were drawn"),
    ("PSR", "probabilistic Sharpe ratio: the probability that the pooled Sharpe ratio is "
            "above 0, without deflation"),
    ("p-value", "the kernel's block-bootstrap p-value of the pooled mean return; gate: "
                f"below {BOOTSTRAP_ALPHA:g}"),
    ("pass^k", "replicates (executions of the whole evaluation, --replicates) whose PSR over "
               f"all seeds is at least {RUN_PSR_THRESHOLD:g}, out of all replicates; gate: "
               "every replicate passes"),
    ("seeds PSR\u22650.9", f"seeds whose own PSR is at least {RUN_PSR_THRESHOLD:g}, out of "
                          "all seeds (information: a seed is a different market, and some "
                          "markets fall whatever an agent does)"),
    ("worst DD", "the largest maximum drawdown of any single seed's episode (0.25 = lost 25% "
                 "from a peak); the kernel's gate is on the whole run's: at most 1"),
    ("median ret", "median over seeds of the seed's total compounded return"),
    ("process", "process events over all steps, by severity and name: ok, or "
                "'2 warn (concentration_breach)'; gate: no blocking event; each warning "
                "costs a tenth of the process score"),
    ("cost $", "total reported cost of the agent's decisions, in US dollars (shown when "
               "costs were reported)"),
    ("ret/$", "total return summed over seeds per dollar spent"),
    ("breach", "mean mandate breach over seeds (with --mandates): 0 clean .. 1 fully "
               f"breached; gate: at most {MANDATE_BREACH_LIMIT:g}, else composite is 0 and "
               "the note says 'mandate: breach 0.84'"),
    ("vs first", "paired seed-bootstrap comparison of the DSR with the first agent on the "
                 "same seeds: better, worse or tied, with its two-sided p-value"),
    ("note", "why composite is 0 (first failed gate: process, pass^k, significance, DSR "
             f"below {DSR_THRESHOLD:g}, drawdown, mandate, error), decision errors, invalid "
             "decisions, orders ignored for an unknown symbol, and an exhausted budget"),
]

# The rules every agent trades under, for --explain and the README.
RULES_LEGEND = [
    ("fee_bps", "fee on the traded value, in basis points"),
    ("slippage_bps", "random slippage: each fill pays between 1x and 2x this, in basis points"),
    ("impact_bps", "square-root impact: this times sqrt(traded value / NAV), in basis points"),
    ("financing_bps", "financing charged every bar on gross exposure above 1x NAV, in basis "
                      "points"),
    ("max_participation", "participation cap: the most one bar's trade in a symbol may be, as "
                          "a fraction of NAV (null: no cap)"),
    ("concentration_limit", "a |target_weight| above it still trades but raises the "
                            "concentration_breach warning"),
    ("max_target_weight", "a |target_weight| above it (or not finite) is refused as a "
                          "manipulative_order, a blocking process event"),
]


@lru_cache(maxsize=1)
def _severities() -> dict:
    # Severity is the kernel's own verdict on each sample event, so it is read
    # from the published contract rather than restated here.
    contract = json.loads(native.process_event_contract())
    return {_event_key(item["event"]): item["severity"] for item in contract["events"]}


def _event_key(event: dict):
    return (event.get("event"),
            tuple(sorted((k, v) for k, v in event.items() if isinstance(v, bool))))


def process_counts(events) -> dict:
    table = _severities()
    counts = {severity: 0 for severity in sorted(set(table.values()))}
    for event in events:
        severity = table.get(_event_key(event))
        if severity is not None:
            counts[severity] += 1
    return counts


def process_events(events) -> dict:
    """Event counts by severity, then by event name: what the process column names."""
    table = _severities()
    out = {}
    for event in events:
        severity = table.get(_event_key(event))
        if severity is not None:
            names = out.setdefault(severity, {})
            names[event.get("event")] = names.get(event.get("event"), 0) + 1
    return {severity: dict(sorted(names.items())) for severity, names in sorted(out.items())}


def _floats(rewards) -> list:
    return [math.nan if r is None else r for r in rewards]


def _compound(series):
    """Total compounded return; None when a non-finite reward makes it meaningless
    (the --json document never holds NaN, which JSON cannot write)."""
    wealth = 1.0
    for r in series:
        wealth *= 1.0 + r
    return wealth - 1.0 if math.isfinite(wealth) else None


def _interval(call):
    # An interval the data cannot support (say, a seed with a NaN return) is
    # reported as its error rather than ending the whole evaluation.
    try:
        return json.loads(call())
    except native.CorvaneError as exc:
        return {"error": str(exc)}


def score_all(submissions: list, periods_per_year: float, executions_per_window: int = 1) -> list:
    """Every submission scored in one engine call, on its thread pool."""
    texts = [json.dumps(s, separators=(",", ":")) for s in submissions]
    return [json.loads(t) for t in native.score_submissions(texts, periods_per_year,
                                                            executions_per_window)]


def submissions(result, trials: int, n_seeds: int) -> list:
    """What the kernel scores for one agent: its submission (one run per
    replicate, over every seed), then each seed's (one run per replicate)."""
    name = result.spec.name
    replicates = _by_replicate(result, n_seeds)
    subs = [{"agent_id": name, "runs": [_as_run(lanes) for lanes in replicates],
             "in_sample_trials": trials}]
    for s in range(n_seeds):
        subs.append({"agent_id": name, "runs": [_as_run([rep[s]]) for rep in replicates],
                     "in_sample_trials": trials})
    return subs


def _mandate_breach(mandate, rewards, weights):
    try:
        return native.mandate_breach(mandate, _floats(rewards), weights)
    except native.CorvaneError:
        return None     # a non-finite return cannot be judged against a drawdown cap


def _as_run(lanes) -> dict:
    """One execution over the given lanes (episodes), concatenated in order."""
    returns, events, confidences = [], [], []
    for lane in lanes:
        returns += lane.rewards
        events += lane.events
        confidences += lane.confidences
    return {"returns": returns, "trace": {"events": events}, "confidences": confidences,
            "outcomes": [r is not None and r > 0 for r in returns],
            "cost": math.fsum(lane.cost_usd for lane in lanes)}


def _by_replicate(result, n_seeds: int) -> list:
    """The agent's lanes as [replicate][seed]: the runner lays them out replicate
    by replicate, each in seed order."""
    lanes = result.lanes
    return [lanes[start:start + n_seeds] for start in range(0, len(lanes), n_seeds)]


def _averaged(series_list: list) -> list:
    """Replicates of one episode averaged bar by bar, as the kernel pools them."""
    if len(series_list) == 1:
        return series_list[0]
    k = len(series_list)
    out = []
    for t in range(len(series_list[0])):
        total = -0.0
        for series in series_list:
            total += series[t]
        out.append(total / k)
    return out


def seed_band(result, n_seeds: int) -> list:
    """Per seed, its return series averaged over the replicates: what the seed
    bootstrap resamples."""
    replicates = _by_replicate(result, n_seeds)
    return [_averaged([_floats(rep[s].rewards) for rep in replicates]) for s in range(n_seeds)]


def _replicates_passed(runs: list, score: dict, periods_per_year: float) -> int:
    if len(runs) == 1:
        return int(score["passed_k"])
    return sum(1 for run in runs
               if (json.loads(native.score_run(_floats(run["returns"]), 0, periods_per_year))
                   ["psr"] or 0.0) >= RUN_PSR_THRESHOLD)


def _seed_entry(seed_lanes, plan, series, score) -> dict:
    """One seed, with its kernel record scored from its own episodes (one per
    replicate), their events, confidences and costs."""
    entry = {"seed": plan.seed,
             "score": score,
             "total_return": _compound(series), "steps": len(series),
             "cost_usd": math.fsum(lane.cost_usd for lane in seed_lanes),
             "errors": sum(lane.errors for lane in seed_lanes),
             "invalid_decisions": sum(lane.invalid for lane in seed_lanes),
             "unknown_symbol_orders": sum(lane.unknown_symbol_orders for lane in seed_lanes)}
    if plan.window is not None:
        entry["window"] = plan.window
    mandate = seed_lanes[0].mandate
    if mandate is not None:
        entry["mandate"] = json.loads(mandate)
        breaches = [_mandate_breach(mandate, lane.rewards, lane.weights) for lane in seed_lanes]
        entry["mandate_breach"] = (None if None in breaches
                                   else math.fsum(breaches) / len(breaches))
    return entry


def agent_record(result, config, trials: int, first_band, seed_lanes, scores=None) -> dict:
    """One agent's record; `scores` are the kernel's records of `submissions(...)`
    when the caller scored them already."""
    name = result.spec.name
    n_seeds = len(seed_lanes)
    replicates = _by_replicate(result, n_seeds)
    k = len(replicates)
    runs = [_as_run(lanes) for lanes in replicates]
    if scores is None:
        scores = score_all(submissions(result, trials, n_seeds), config.periods_per_year, k)
    score = scores[0]
    band = seed_band(result, n_seeds)
    per_seed = [_seed_entry([rep[s] for rep in replicates], plan, band[s], scores[1 + s])
                for s, plan in enumerate(seed_lanes)]
    returns = [entry["total_return"] for entry in per_seed if entry["total_return"] is not None]
    cost = math.fsum(lane.cost_usd for lane in result.lanes)
    events = [e for lane in result.lanes for e in lane.events]
    drawdowns = [e["score"]["worst_run_drawdown"] for e in per_seed
                 if e["score"]["worst_run_drawdown"] is not None]
    record = {
        "agent": name,
        "n_trials": trials,
        "replicates": k,
        "score": score,
        "per_seed": per_seed,
        "replicates_passed": _replicates_passed(runs, score, config.periods_per_year),
        "seeds_passed": sum(1 for e in per_seed
                            if (e["score"]["psr"] or 0.0) >= RUN_PSR_THRESHOLD),
        "worst_seed_drawdown": max(drawdowns) if drawdowns else None,
        "median_return": statistics.median(returns) if returns else None,
        "dsr_ci": _interval(lambda: native.bootstrap_dsr_ci(
            band, n_trials=trials, n_boot=config.n_boot,
            periods_per_year=config.periods_per_year)),
        "vs_first": None if first_band is None else _interval(lambda: native.paired_dsr_diff(
            band, first_band, n_trials=trials, n_boot=config.n_boot,
            periods_per_year=config.periods_per_year)),
        "process": process_counts(events),
        "process_events": process_events(events),
        "cost_usd": cost,
        "return_per_usd": math.fsum(returns) / cost if cost > 0.0 else None,
        "tokens_in": sum(lane.tokens_in for lane in result.lanes),
        "tokens_out": sum(lane.tokens_out for lane in result.lanes),
        "reasoning_tokens": sum(lane.reasoning_tokens for lane in result.lanes),
        "invalid_decisions": sum(lane.invalid for lane in result.lanes),
        "errors": sum(lane.errors for lane in result.lanes),
        "unknown_symbol_orders": sum(lane.unknown_symbol_orders for lane in result.lanes),
        "budget_exhausted": result.budget_exhausted,
        "mandate_breach": None,
    }
    if config.mandates:
        breaches = [e["mandate_breach"] for e in per_seed if e["mandate_breach"] is not None]
        record["mandate_breach"] = math.fsum(breaches) / len(breaches) if breaches else None
        # Beside the kernel's own mandate_ok (a drawdown limit), under its own key.
        record["mandate_gate"] = {"limit": MANDATE_BREACH_LIMIT,
                                  "passed": _breach_within_limit(record["mandate_breach"])}
    record["rank_eligible"] = bool(score["rank_eligible"]) and record.get(
        "mandate_gate", {}).get("passed", True)
    record["composite"] = score["composite"] if record["rank_eligible"] else 0.0
    record["gate"] = gate_reason(record)
    _add_failure_keys(record, result.lanes)
    return record


def _add_failure_keys(record: dict, lanes) -> None:
    """Keys that appear only when there is something to say, so that a run where
    nothing failed keeps its document byte for byte."""
    retries = sum(getattr(lane, "retries", 0) for lane in lanes)
    if retries:
        record["retries"] = retries
    failures = [(lane.first_failure[0], k, lane) for k, lane in enumerate(lanes)
                if getattr(lane, "first_failure", None)]
    if failures:
        step, _, lane = min(failures, key=lambda f: f[:2])
        replicate = f" (replicate {lane.replicate})" if getattr(lane, "replicate", 0) else ""
        record["first_failure"] = f"seed {lane.seed}{replicate}, step {step} " \
                                  f"{lane.first_failure[1]}"
def _breach_within_limit(breach) -> bool:
    # No judgeable seed (every one had a non-finite return) is not a clean mandate.
    return breach is not None and not breach > MANDATE_BREACH_LIMIT


def gate_reason(record: dict):
    """Why composite is 0, in a few words: the first gate that failed (None if none)."""
    score = record["score"]
    if record.get("rank_eligible", score["rank_eligible"]):
        return None
    if not score["process_ok"]:
        return f"process: {record['process'].get('block', 0)} blocking events"
    if not score["passed_k"]:
        k = record.get("replicates", 1)
        if k == 1:
            psr = score.get("psr")
            shown = "n/a" if psr is None else f"{psr:.4f}"
            return f"pass^k: PSR {shown} below {RUN_PSR_THRESHOLD:g}"
        return f"pass^k: {record['replicates_passed']}/{k} replicates passed"
    if "bootstrap_error" in score:
        return "error: " + score["bootstrap_error"]
    if not BOOTSTRAP_ALPHA > score["bootstrap_p"]:
        return f"not significant: p={score['bootstrap_p']:.4f}"
    if "deflation_error" in score:
        return "error: " + score["deflation_error"]
    if not score["deflated_sharpe"] >= DSR_THRESHOLD:
        return f"DSR below {DSR_THRESHOLD:g}"
    if not score["mandate_ok"]:
        return "drawdown over the limit"
    gate = record.get("mandate_gate")
    if gate is not None and not gate["passed"]:
        breach = record["mandate_breach"]
        return "mandate: breach " + ("n/a" if breach is None else f"{breach:.2f}")
    return "error"


def build_document(config, seeds, lanes, results, salt_is_demo: bool) -> dict:
    """The --json document: byte-identical for the same configuration and seeds.
    `lanes` are the seeds' lanes (one per seed); each result holds every
    replicate's lanes."""
    from .runner import trading_rules

    n_agents = len(results)
    trials = min(n_agents - 1 + config.n_trials, MAX_U32)
    first_band = seed_band(results[0], len(lanes)) if results else None
    agent_trials = [min(trials + result.spec.n_trials, MAX_U32) for result in results]
    subs = [submissions(result, t, len(lanes)) for result, t in zip(results, agent_trials)]
    # One engine call scores every agent and every seed, on the engine's pool
    # (one per replicate count, which every agent normally shares).
    scores = [None] * len(results)
    for k in sorted({len(result.lanes) // max(len(lanes), 1) for result in results}):
        which = [i for i, result in enumerate(results)
                 if len(result.lanes) // max(len(lanes), 1) == k]
        flat = iter(score_all([sub for i in which for sub in subs[i]],
                              config.periods_per_year, k))
        for i in which:
            scores[i] = [next(flat) for _ in subs[i]]
    records = []
    for index, result in enumerate(results):
        records.append(agent_record(result, config, agent_trials[index],
                                    first_band if index > 0 else None, lanes, scores[index]))
    return {
        "corvane_version": __version__,
        "spec_hash": native.spec_hash(),
        "config": config.to_dict(),
        "rules": trading_rules(),
        "seeds": list(seeds),
        "salt_is_demo": salt_is_demo,
        "agents": records,
    }


VERDICT_LABELS = {"a_better": "better", "b_better": "worse", "tied": "tied"}


def _num(value, width, digits=4):
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return f"{'-':>{width}}"
    return f"{value:>{width}.{digits}f}"


def _process_cell(record) -> str:
    """"ok", or the warning and blocking events by name: "2 warn (concentration_breach)"."""
    named = record.get("process_events")
    if named is None:   # a document written before events were named
        counts = record["process"]
        named = {sev: {"events": n} for sev, n in counts.items() if n}
    parts = []
    for severity in ("block", "warn"):
        names = named.get(severity) or {}
        if names:
            parts.append(f"{sum(names.values())} {severity} ({', '.join(names)})")
    return "; ".join(parts) or "ok"


def _versus(vs) -> str:
    if vs is None:
        return "(reference)"
    if "error" in vs:
        return "n/a"
    return f"{VERDICT_LABELS.get(vs['verdict'], vs['verdict'])} (p={vs['p_value']:.3f})"


def _note(record) -> str:
    parts = [record["gate"]] if record["gate"] else []
    if record["errors"]:
        parts.append(f"{record['errors']} errors")
    if record["invalid_decisions"]:
        parts.append(f"{record['invalid_decisions']} invalid")
    if record.get("retries"):
        parts.append(f"{record['retries']} retries")
    if record.get("unknown_symbol_orders"):
        parts.append(f"{record['unknown_symbol_orders']} orders for unknown symbols ignored")
    if record["budget_exhausted"]:
        parts.append("budget exhausted")
    if record.get("first_failure"):
        parts.append("first: " + _cut(record["first_failure"], NOTE_FAILURE_CHARS))
    return "; ".join(parts)


# The table keeps the first failure short; --json and the store keep it whole.
NOTE_FAILURE_CHARS = 100


def _cut(text: str, limit: int) -> str:
    return text if len(text) <= limit else text[:limit - 3] + "..."


def _composite(record):
    return record.get("composite", record["score"]["composite"])


def size_warning(n_seeds: int, n_boot: int):
    """The footer's warning for an evaluation too small to trust its intervals."""
    if n_seeds >= RELIABLE_SEEDS and n_boot >= RELIABLE_N_BOOT:
        return None
    return (f"A small evaluation ({n_seeds} seeds, --n-boot {n_boot}): the DSR intervals and "
            f"the paired p-values are not reliable below {RELIABLE_SEEDS} seeds or "
            f"{RELIABLE_N_BOOT} bootstrap replicates.")


def format_table(document: dict, extra_columns=(), command: str = "evaluate") -> str:
    """The leaderboard as text, from the --json document alone; `extra_columns`
    ((label, align, cell of a record)) go before the comparison."""
    agents = document["agents"]
    with_cost = any(r["cost_usd"] > 0.0 for r in agents)
    with_breach = bool(document["config"].get("mandates"))
    columns = [("agent", "<"), ("composite", ">"), ("DSR", ">"), ("DSR interval", ">"),
               ("PSR", ">"), ("p-value", ">"), ("pass^k", ">"), ("seeds PSR\u22650.9", ">"),
               ("worst DD", ">"), ("median ret", ">"), ("process", ">")]
    if with_cost:
        columns += [("cost $", ">"), ("ret/$", ">")]
    if with_breach:
        columns += [("breach", ">")]
    columns += [(label, align) for label, align, _ in extra_columns]
    columns += [("vs first", "<"), ("note", "<")]
    rows = []
    for r in agents:
        score, ci = r["score"], r["dsr_ci"]
        interval = "n/a" if "error" in ci else f"[{ci['lo']:.4f}, {ci['hi']:.4f}]"
        k = r.get("replicates", 1)
        passed = r.get("replicates_passed", int(score["passed_k"]))
        row = [r["agent"], _num(_composite(r), 0), _num(score["deflated_sharpe"], 0),
               interval, _num(score["psr"], 0), _num(score["bootstrap_p"], 0),
               f"{passed}/{k}", f"{r['seeds_passed']}/{len(r['per_seed'])}",
               _num(r.get("worst_seed_drawdown", score["worst_run_drawdown"]), 0),
               _num(r["median_return"], 0), _process_cell(r)]
        if with_cost:
            row += [_num(r["cost_usd"], 0), _num(r["return_per_usd"], 0, 2)]
        if with_breach:
            row += [_num(r["mandate_breach"], 0)]
        row += [cell(r) for _, _, cell in extra_columns]
        row += [_versus(r["vs_first"]), _note(r)]
        rows.append(row)
    widths = [max([len(label)] + [len(row[k]) for row in rows])
              for k, (label, _) in enumerate(columns)]

    def line(cells):
        out = []
        for cell, (_, align), width in zip(cells, columns, widths):
            out.append(f"{cell:<{width}}" if align == "<" else f"{cell:>{width}}")
        return "  ".join(out).rstrip()

    header = line([label for label, _ in columns])
    lines = [header, "-" * len(header)] + [line(row) for row in rows]
    seeds = document["seeds"]
    config = document["config"]
    lines.append("")
    first = agents[0]["agent"] if agents else ""
    replicates = config.get("replicates", 1)
    runs = f", {replicates} replicates each" if replicates > 1 else ""
    lines.append(f"{len(seeds)} sealed seeds ({seeds[0]} ...){runs}; verdicts compare each "
                 f"agent with {first}. corvane {command} --explain says what each column means.")
    warning = size_warning(len(seeds), config.get("n_boot", RELIABLE_N_BOOT))
    if warning:
        lines.append(warning)
    if document["salt_is_demo"]:
        lines.append("Seeds come from the public demonstration salt: pass --salt for a sealed run.")
    return "\n".join(lines)


def format_legend(legend=LEGEND, rules=None, rules_legend=RULES_LEGEND) -> str:
    """The columns' legend, then the `rules` every agent trades under (by default
    the trading environment's)."""
    from .runner import TRADING_RULES

    rules = TRADING_RULES if rules is None else rules
    width = max(len(label) for label, _ in legend + rules_legend)
    lines = [f"{label:<{width}}  {meaning}" for label, meaning in legend]
    lines += ["", "The rules every agent trades under (observation[\"rules\"], and \"rules\" "
                  "in --json):"]
    lines += [f"{label:<{width}}  {json.dumps(rules[label])}: {meaning}"
              for label, meaning in rules_legend]
    return "\n".join(lines)
