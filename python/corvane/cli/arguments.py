"""From the flags to a RunConfig: the settings, the salt, the agents' TOML sections and
the real data they name, every one checked before anything runs."""

from __future__ import annotations

from dataclasses import fields

from ..config import ConfigError, RunConfig, command_line_flags, is_switch
from .parser import dest

# Fields whose flags name something to read (a salt file, a TOML file) or to merge.
_READ_APART = ("agents", "agent_settings", "salt")


def _read_text(flag: str, path: str) -> str:
    try:
        with open(path, encoding="utf-8", newline="") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as exc:
        raise ConfigError(flag, f"cannot read {path!r}: {exc}") from None


# A salt is a few dozen bytes; a file far larger is the wrong file.
MAX_SALT_FILE_BYTES = 4096


def read_salt_file(flag: str, path: str) -> bytes:
    """The salt in a file: its bytes, less one final line break (as `echo` leaves)."""
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_SALT_FILE_BYTES + 1)
    except OSError as exc:
        raise ConfigError(flag, f"cannot read {path!r}: {exc}") from None
    if len(data) > MAX_SALT_FILE_BYTES:
        raise ConfigError(flag, f"{path!r} is larger than {MAX_SALT_FILE_BYTES} bytes: a salt "
                                "file holds one salt")
    for ending in (b"\r\n", b"\n"):
        if data.endswith(ending):
            return data[:-len(ending)]
    return data


def _agents_from_toml(path: str) -> dict:
    # A byte-order mark (which some editors write) is no TOML statement.
    text = _read_text("--config", path).removeprefix("\ufeff")
    try:
        import tomllib
    except ImportError:  # Python 3.10
        try:
            import tomli as tomllib
        except ImportError:
            raise ConfigError("--config", "reading TOML needs Python 3.11 or the tomli "
                                          "package") from None
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise ConfigError("--config", f"{path}: {exc}") from None
    agents = {}
    for name, section in document.items():
        if not isinstance(section, dict):
            raise ConfigError("--config", f"{path}: {name!r} is not a section; write one "
                                          "[name] section per agent")
        agents[name] = section
    if not agents:
        raise ConfigError("--config", f"{path}: no agent section")
    return agents



def config_from_args(args) -> RunConfig:
    """The RunConfig the flags describe; flags left out keep RunConfig's defaults."""
    real = "--csv" if args.csv is not None else "--data" if args.data is not None else None
    if real is not None:
        for flag, value in (("--mode", args.mode), ("--n-symbols", args.n_symbols)):
            if value is not None:
                raise ConfigError(flag, f"does not apply to {real} (the data give the "
                                        "instruments)")
    if args.no_anonymize and real is None:
        raise ConfigError("--no-anonymize", "applies only to real data (--csv or --data)")
    values = {}
    agents = list(args.agents or ())
    if args.config is not None:
        sections = _agents_from_toml(args.config)
        values["agent_settings"] = tuple(sections.items())
        agents += [name for name in sections if name not in agents]
    if agents:
        values["agents"] = tuple(agents)
    if args.salt is not None:
        values["salt"] = args.salt.encode("utf-8")
    if getattr(args, "salt_file", None) is not None:
        if args.salt is not None:
            raise ConfigError("--salt-file", "--salt and --salt-file cannot be combined")
        values["salt"] = read_salt_file("--salt-file", args.salt_file)
    for config_field, _, value in given_settings(args):
        if config_field.name not in _READ_APART:
            values[config_field.name] = value
    return RunConfig(**values)


def given_settings(args):
    """(field, flag, value) for each flag of a RunConfig field given on the command line;
    a switch's value turns the field's default over."""
    for config_field in fields(RunConfig):
        for flag in command_line_flags(config_field):
            given = getattr(args, dest(flag), None)
            if given is None or given is False:   # left out (False: a switch left off)
                continue
            if is_switch(config_field):
                given = not config_field.default
            yield config_field, flag, given


def real_data(config: RunConfig):
    from ..session import real_data

    return real_data(config)
