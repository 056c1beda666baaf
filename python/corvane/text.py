"""Cleaning text that comes from agents and models before it goes anywhere.

An agent or a model may answer anything: lone surrogates (which no UTF-8 file
or database can hold), control characters (which a terminal obeys), megabytes
of rationale, or a cell that a spreadsheet runs as a formula. Text is kept as
the agent wrote it where that is safe, and cleaned at each boundary:

- `stored`: valid UTF-8 and at most `MAX_STORED_TEXT` characters, for the store
  (and `stored_float`, a number as the store keeps it);
- `printable`: no control characters and cut short, for a terminal or a page;
- `csv_cell`: no leading formula character, for a CSV export.
"""

from __future__ import annotations

import json
import math
import re

# Texts from agents (reasons, rationales, error texts, names) are stored up to
# this many characters; the rest is replaced by a marker saying how much.
MAX_STORED_TEXT = 64 * 1024
# What a terminal line or a report cell shows of one text.
MAX_SHOWN_TEXT = 2000

_SURROGATE = re.compile("[\ud800-\udfff]")
# C0 controls, DEL and C1 controls. Line feeds and tabs are kept only where a
# caller asks for them.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")
_CONTROL_KEEP_LINES = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")
# Spreadsheets read a cell starting with one of these as a formula.
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def valid_utf8(text: str) -> str:
    """`text` with each lone surrogate replaced by U+FFFD, so it encodes as UTF-8."""
    if text.isascii():
        return text
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return _SURROGATE.sub("\ufffd", text)
    return text


def cut(text: str, limit: int) -> str:
    """`text` cut to `limit` characters, with a marker saying how many were dropped."""
    if len(text) <= limit:
        return text
    return f"{text[:limit]}... [cut: {len(text) - limit} more characters]"


def stored(text: str, limit: int = MAX_STORED_TEXT) -> str:
    """A text from an agent or a model as the store keeps it."""
    return cut(valid_utf8(text), limit)


def stored_float(value):
    """A number as the store keeps it: a float, or None for none or a non-finite one."""
    if value is None:
        return None
    value = float(value)
    return value if math.isfinite(value) else None


def stored_json(text: str, limit: int = MAX_STORED_TEXT) -> str:
    """A JSON text from an agent as the store keeps it: valid UTF-8, and when
    longer than `limit`, each of its strings cut to `limit`, so it stays JSON
    that reads back to the same structure."""
    text = valid_utf8(text)
    if len(text) <= limit:
        return text
    try:
        value = json.loads(text)
    except ValueError:
        return cut(text, limit)
    return json.dumps(_cut_strings(value, limit), ensure_ascii=False, separators=(",", ":"))


def _cut_strings(value, limit: int):
    if isinstance(value, str):
        return cut(value, limit)
    if isinstance(value, list):
        return [_cut_strings(item, limit) for item in value]
    if isinstance(value, dict):
        return {key: _cut_strings(item, limit) for key, item in value.items()}
    return value


def _escape(match) -> str:
    return f"\\x{ord(match.group()):02x}"


def printable(text: str, limit: int = MAX_SHOWN_TEXT, lines: bool = False) -> str:
    """`text` fit for a terminal or a page: valid UTF-8, each control character
    shown as an escape (\\x1b), cut to `limit` characters. With `lines`, line
    feeds and tabs are kept; otherwise the text stays on one line."""
    text = cut(valid_utf8(text), limit)
    return (_CONTROL_KEEP_LINES if lines else _CONTROL).sub(_escape, text)


def csv_cell(value):
    """A value for a CSV export: a text that a spreadsheet would read as a
    formula gets a leading apostrophe, which spreadsheets show as text."""
    if isinstance(value, str) and value.startswith(_FORMULA_START):
        return "'" + value
    return value
