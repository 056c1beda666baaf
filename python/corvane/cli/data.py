"""`corvane data`: the built-in data sets, and what the loader makes of a CSV file."""

from __future__ import annotations

from ..config import ConfigError


def command(args) -> int:
    from .. import data

    if args.data_command == "list":
        print(data.format_dataset_list(data.list_datasets()))
        return 0
    try:
        text = data.read_csv_file(args.file)
    except data.DataError as exc:
        raise ConfigError("FILE", str(exc)) from None
    report = data.inspect_csv(text)
    print("\n".join(report.lines()))
    return 0 if report.ok else 2
