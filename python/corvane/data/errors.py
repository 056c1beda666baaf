"""The one error this package raises for data a user brought or installed."""


class DataError(Exception):
    """Data that cannot be used as asked: unknown set, damaged file, too short, does not load."""
