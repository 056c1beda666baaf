import importlib
import subprocess
import sys

import pytest

HEAVY = ("gymnasium", "pettingzoo", "verifiers", "ray", "datasets", "inspect_ai",
         "stable_baselines3")


@pytest.mark.parametrize("statement", [
    "import corvane", "import corvane.ray", "import corvane.executors.ray", "import corvane.cli",
    "import corvane.adapters", "import corvane.executors"])
def test_importing_stays_light(statement):
    """The adapters' libraries load only when an adapter is used."""
    probe = f"{statement}; import sys; print(sorted(m for m in {HEAVY!r} if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# Every public name at the path it had before the adapters moved, beside its home now.
OLD_PATHS = [
    ("corvane.gym", "corvane.adapters.gym", "gymnasium",
     ["TradingGymEnv", "TradingVectorEnv", "ENV_ID"]),
    ("corvane.sb3", "corvane.adapters.sb3", "stable_baselines3", ["TradingVecEnv"]),
    ("corvane.pettingzoo", "corvane.adapters.pettingzoo", "pettingzoo",
     ["MarketParallelEnv", "observation_arrays"]),
    ("corvane.verifiers", "corvane.adapters.verifiers", "verifiers",
     ["TradingEpisodeEnv", "load_environment", "extract_decision", "PUBLIC_SALT",
      "total_return", "SYSTEM_PROMPT"]),
    ("corvane._obs_arrays", "corvane.adapters._obs_arrays", "gymnasium",
     ["ObservationFormat", "lane_weights", "batch_weights"]),
    ("corvane.ray", "corvane.executors.ray", None,
     ["seed_blocks", "run_blocks", "connect", "run_agents"]),
    ("corvane.inspect", "corvane.adapters.inspect", "inspect_ai",
     ["trading", "trading_agent", "trading_scorer", "kernel", "kernel_document",
      "InspectModelAgent", "TaskError", "import_log", "read_log", "ImportedRun",
      "ImportLogError"]),
    ("corvane.inspect._task", "corvane.adapters.inspect._task", "inspect_ai",
     ["LANE_KEY", "STEPS_KEY", "headline"]),
    ("corvane.inspect._log", "corvane.adapters.inspect._log", "inspect_ai", ["read_log"]),
]


@pytest.mark.parametrize("old, new, library, names", OLD_PATHS, ids=[p[0] for p in OLD_PATHS])
def test_old_import_paths_are_the_same_modules(old, new, library, names):
    if library is not None:
        pytest.importorskip(library)
    module = importlib.import_module(old)
    # One module under two names, not a copy: a class imported either way is
    # the same class, and a patch through one name is seen through the other.
    assert module is importlib.import_module(new)
    assert module.__spec__.name == new  # what reload and pickling go by
    for name in names:
        assert getattr(module, name) is not None


@pytest.mark.parametrize("module, library, message", [
    ("corvane.gym", "gymnasium",
     "corvane.adapters.gym needs Gymnasium: pip install 'corvane[gym]'"),
    ("corvane.adapters.sb3", "stable_baselines3",
     "corvane.adapters.sb3 needs Stable-Baselines3: pip install 'corvane[sb3]'"),
    ("corvane.adapters.pettingzoo", "pettingzoo",
     "corvane.adapters.pettingzoo needs PettingZoo: pip install 'corvane[pettingzoo]'"),
    ("corvane.verifiers", "verifiers",
     "corvane.adapters.verifiers needs verifiers: pip install 'corvane[verifiers]'"),
    ("corvane.inspect", "inspect_ai",
     "corvane.adapters.inspect needs inspect_ai: pip install 'corvane[inspect]'"),
])
def test_an_adapter_without_its_library_names_the_extra(module, library, message):
    # None in sys.modules makes the library's import fail as if it were not installed.
    probe = (f"import sys; sys.modules[{library!r}] = None\n"
             f"try:\n    import {module}\nexcept ImportError as exc:\n    print(exc)")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == message
