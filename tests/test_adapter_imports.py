import subprocess
import sys

import pytest

HEAVY = ("gymnasium", "pettingzoo", "verifiers", "ray", "datasets", "inspect_ai")


@pytest.mark.parametrize("statement", ["import corvane", "import corvane.ray", "import corvane.cli"])
def test_importing_stays_light(statement):
    """The adapters' libraries load only when an adapter is used."""
    probe = f"{statement}; import sys; print(sorted(m for m in {HEAVY!r} if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
