"""Route helpers."""
