"""Benchmarks of tovela against the tools users would otherwise pick.

Run ``python -m bench`` (or ``python -m bench --quick`` for a smoke run); see
``bench/__main__.py`` for the options and the docs' performance page
(docs/guide/performance.rst) for a table.
"""
