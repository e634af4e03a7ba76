"""What the whole suite shares: marks for the few tests that cannot hold
under AddressSanitizer (make sanitize sets VESK_SANITIZER), each skipped
there for its stated reason."""

import os

import pytest

UNSOUND_UNDER_ASAN = {
    "memory_budget": "ASan's shadow memory and quarantine exceed any bound on a process's memory",
    "cxx_out_of_memory": "ASan's operator new aborts on a failed allocation instead of throwing std::bad_alloc",
}


def pytest_configure(config):
    config.addinivalue_line("markers", "memory_budget: bounds the memory a process may use")
    config.addinivalue_line("markers", "cxx_out_of_memory: makes a C++ allocation fail on purpose")


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("VESK_SANITIZER"):
        return
    for item in items:
        for mark, reason in UNSOUND_UNDER_ASAN.items():
            if mark in item.keywords:
                item.add_marker(pytest.mark.skip(reason=reason))
