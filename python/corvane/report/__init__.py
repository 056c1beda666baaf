"""The static HTML report of a stored run (charts need the `report` extra: matplotlib)."""

from .charts import charts_available
from .page import render_html

__all__ = ["charts_available", "render_html"]
