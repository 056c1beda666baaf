"""score_submissions: many submissions scored in one call, each as score_submission would."""

import pytest

from conftest import assert_same_bytes
from corvane import corvane_py as m
from test_submission import GOLDEN_SUBMISSIONS, NAN, as_json, noisy


def seed_run(returns, n_trials):
    return ('{"agent_id":"verifiers-rollout","runs":[{"returns":' + as_json(returns)
            + '}],"in_sample_trials":' + str(n_trials) + "}")


SERIES = [noisy(252, 1), noisy(3, 2), [], [0.01, NAN, 0.02], noisy(2000, 3, drift=0.001)]


@pytest.mark.parametrize("periods_per_year", [252.0, 52.0])
def test_each_record_is_the_single_calls_byte_for_byte(periods_per_year):
    subs = [as_json(sub) for sub, _ in GOLDEN_SUBMISSIONS.values()]
    runs = [seed_run(r, k) for k, r in enumerate(SERIES)] + [seed_run(SERIES[0], 4294967295)]
    texts = subs + runs + subs[::-1]
    batch = assert_same_bytes(lambda: m.score_submissions(texts, periods_per_year))
    assert batch[:len(subs)] == [m.score_submission(t, periods_per_year) for t in subs]
    assert batch[len(subs):-len(subs)] == (
        [m.score_run(r, k, periods_per_year) for k, r in enumerate(SERIES)]
        + [m.score_run(SERIES[0], 4294967295, periods_per_year)])
    assert batch[-len(subs):] == batch[:len(subs)][::-1]
    assert m.score_submissions([]) == []
    for k in (0, 1):  # 0 replicates per window is read as one, as score_submission does
        assert m.score_submissions(texts[:1], periods_per_year=periods_per_year,
                                   executions_per_window=k) == batch[:1]


def test_replicate_windows_score_as_score_submission_does():
    windows = [{"agent_id": "a", "runs": [{"returns": noisy(60, 9 + r)} for r in range(2 * w)]}
               for w in (1, 3)]
    texts = [as_json(sub) for sub in windows]
    assert m.score_submissions(texts, 52.0, 2) == [
        m.score_submission(t, 52.0, executions_per_window=2) for t in texts]


VALID = '{"agent_id":"a","runs":[{"returns":[0.01,0.02]}]}'
TWO = '{"agent_id":"a","runs":[{"returns":[0.01]},{"returns":[0.02]}]}'


@pytest.mark.parametrize("args,kwargs,exc,text", [
    ((VALID,), {}, TypeError, "argument 'submissions': must be a sequence of str, not str"),
    (([VALID, b"{}"],), {}, TypeError, "argument 'submissions': item 1 must be str, not bytes"),
    ((None,), {}, TypeError, "argument 'submissions': must be a sequence of str, not NoneType"),
    (([VALID, "{"],), {}, m.InvalidJson,
     "[INVALID_JSON] submission 1: invalid submission JSON: EOF while parsing an object at line 1 "
     "column 2"),
    (([VALID, '{"agent_id":"a"}', "{"],), {}, m.InvalidJson,
     "[INVALID_JSON] submission 1: invalid submission JSON: missing field `runs` at line 1 "
     "column 16"),
    (([VALID],), {"periods_per_year": 0.0}, m.InvalidArgument,
     "[INVALID_ARGUMENT] periods_per_year must be finite and positive"),
    (([TWO, VALID],), {"executions_per_window": 2}, m.InvalidArgument,
     "[INVALID_ARGUMENT] submission 1: 1 runs cannot form complete 2-execution window blocks"),
    (([TWO.replace("[0.02]", "[0.02,0.03]")],), {"executions_per_window": 2}, m.InvalidArgument,
     "[INVALID_ARGUMENT] submission 0: execution replicates in one window must have equal "
     "return lengths"),
])
def test_refusals_name_the_argument_or_the_submission(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        m.score_submissions(*args, **kwargs)
    assert str(info.value) == text
