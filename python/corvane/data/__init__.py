"""Real market data for evaluations: shipped data sets, one window per seed,
anonymisation against memorised history, and inspection of a user's CSV.

Nothing here is imported by `import corvane`; optional packages (skfolio) are
located, never imported.
"""

from .errors import DataError
from .inspection import InspectReport, inspect_csv
from .sets import DatasetInfo, format_dataset_list, list_datasets, load_dataset, read_csv_file
from .window import PreparedWindow, prepare_window, window_start

__all__ = [
    "DataError",
    "DatasetInfo",
    "InspectReport",
    "PreparedWindow",
    "format_dataset_list",
    "inspect_csv",
    "list_datasets",
    "load_dataset",
    "prepare_window",
    "read_csv_file",
    "window_start",
]
