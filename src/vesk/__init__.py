"""Risk fields over polyline hazards, for planning routes in the plane."""

__version__ = "0.1.0"
