"""The hypothesis profiles of the suite (HYPOTHESIS_PROFILE picks one); shared helpers live in
helpers.py."""

import os

from hypothesis import HealthCheck, settings

# Tests written before helpers.py import these two from here.
from helpers import addr, f64  # noqa: F401

# The default draws the same examples on every run, so that a run's verdict is about the
# change and not about what the search happened to find; "explore" searches afresh (run it
# to look for new failing cases, and pin what it finds as a test of its own).
settings.register_profile(
    "default",
    max_examples=300,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.register_profile(
    "explore", max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
settings.register_profile("ci", max_examples=1000, deadline=None)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))
