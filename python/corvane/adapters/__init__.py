"""Corvane inside other libraries' loops: Gymnasium (`gym`), Stable-Baselines3
(`sb3`), PettingZoo (`pettingzoo`), verifiers (`verifiers`) and Inspect
(`inspect`). Each module imports its library when it is imported itself, so
this package costs nothing until an adapter is used; install the library with
the extra of the same name (`pip install 'corvane[gym]'`).
"""


def library_missing(adapter: str, library: str) -> ImportError:
    """What an adapter module raises when imported without its library; the
    extra to install has the adapter's name."""
    extra = adapter.rsplit(".", 1)[-1]
    return ImportError(f"{adapter} needs {library}: pip install 'corvane[{extra}]'")
