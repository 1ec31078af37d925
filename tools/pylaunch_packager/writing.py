"""Carries out a plan: each placement written by its treatment into its
destination, in the plan's order."""

import os

from .destinations import opened
from .treatments import FIRST_WINS, TREATMENTS


def write(plan, staging, placements, suffixes):
    """Writes placements (of plan) into the installation being made in
    staging, recording on each what was written; every destination is
    closed when done, also on failure."""
    destinations, taken = {}, {}
    try:
        for key, (kind, place) in plan.destinations.items():
            if any(p.destination == key for p in placements):
                destinations[key] = opened(kind, os.path.join(staging, *place.split("/")))
        for placement in placements:
            if placement.treatment in FIRST_WINS:
                if placement.name in taken.setdefault(placement.destination, set()):
                    continue
            placement.written = TREATMENTS[placement.treatment](placement, destinations[placement.destination],
                                                                suffixes)
            if placement.treatment in FIRST_WINS and placement.written:
                taken[placement.destination].add(placement.name)
    finally:
        for destination in destinations.values():
            destination.close()
