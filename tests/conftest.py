"""The hypothesis profiles of the suite (HYPOTHESIS_PROFILE picks one); shared helpers live in
helpers.py."""

import os

from hypothesis import HealthCheck, settings

# Tests written before helpers.py import these two from here.
from helpers import addr, f64  # noqa: F401

settings.register_profile(
    "default", max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
settings.register_profile("ci", max_examples=1000, deadline=None)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))
