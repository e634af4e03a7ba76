"""What the whole suite shares: tests that bound a process's memory are
skipped under AddressSanitizer (make sanitize), whose shadow memory and
quarantine no such bound allows for."""

import os

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "memory_budget: bounds the memory a process may use")


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("VESK_SANITIZER"):
        return
    skip = pytest.mark.skip(reason="AddressSanitizer's shadow memory and quarantine exceed any memory bound")
    for item in items:
        if "memory_budget" in item.keywords:
            item.add_marker(skip)
