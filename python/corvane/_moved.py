"""The old names of modules that moved, still importable.

Importing an old name gives the module at its new home: the very same module
object, so a class imported either way is one class and a patch through one
name shows through the other. Nothing is imported until an old name is.
"""

from __future__ import annotations

import importlib
import importlib.abc
import importlib.util
import sys

MOVED = {
    "corvane._obs_arrays": "corvane.adapters._obs_arrays",
    "corvane.gym": "corvane.adapters.gym",
    "corvane.inspect": "corvane.adapters.inspect",
    "corvane.inspect._log": "corvane.adapters.inspect._log",
    "corvane.inspect._task": "corvane.adapters.inspect._task",
    "corvane.pettingzoo": "corvane.adapters.pettingzoo",
    "corvane.ray": "corvane.executors.ray",
    "corvane.sb3": "corvane.adapters.sb3",
    "corvane.verifiers": "corvane.adapters.verifiers",
}


class _OldNames(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, fullname, path=None, target=None):
        if fullname not in MOVED:
            return None
        return importlib.util.spec_from_loader(fullname, self)

    def create_module(self, spec):
        module = importlib.import_module(MOVED[spec.name])
        spec.loader_state = module.__spec__
        return module

    def exec_module(self, module):
        # The import system stamped the old name's spec on the module; give it
        # back its own, which reload and pickling go by.
        module.__spec__ = module.__spec__.loader_state


# First in line: otherwise the path finder would load a second copy of a moved
# package's submodule (corvane.inspect._task) from the new home's folder.
if not any(isinstance(finder, _OldNames) for finder in sys.meta_path):
    sys.meta_path.insert(0, _OldNames())
