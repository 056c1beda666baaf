"""README's Python blocks run as written, in order, in one namespace."""

import os
import re

import pytest

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def python_blocks():
    with open(README, encoding="utf-8") as f:
        return re.findall(r"^```python\n(.*?)^```", f.read(), flags=re.S | re.M)


def test_readme_has_python_blocks():
    assert len(python_blocks()) >= 3


def test_readme_python_blocks_run(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)     # files a block writes land here
    namespace = {"__name__": "readme"}
    missing = []
    for number, block in enumerate(python_blocks(), 1):
        try:
            exec(compile(block, f"README.md python block {number}", "exec"), namespace)
        except ModuleNotFoundError as exc:
            # A block about an optional extra needs that extra (CI installs them all).
            if exc.name not in OPTIONAL_MODULES:
                raise
            missing.append(f"block {number} needs {exc.name}")
        except Exception as exc:
            pytest.fail(f"README python block {number} fails: {type(exc).__name__}: {exc}")
    if missing:
        pytest.skip("optional extras not installed: " + "; ".join(missing))


OPTIONAL_MODULES = {"gymnasium", "pettingzoo", "verifiers", "ray", "openai", "matplotlib",
                    "skfolio", "stable_baselines3"}
