"""What user-mode emulation cannot run. `make test-aarch64` runs these tests on an arm64 interpreter
under qemu-aarch64 and says so in NERIT_EMULATOR, set inside the emulated processes only."""
import os

import pytest

EMULATOR = os.environ.get("NERIT_EMULATOR")


def skip_if_forked_child_starts_threads():
    """qemu's user mode aborts (an assertion in its CPU set-up) or hangs in a child forked from a
    multithreaded process as soon as that child starts a thread, e.g. its own worker pool."""
    if EMULATOR:
        pytest.skip(f"under {EMULATOR}, a child forked from a threaded process cannot start threads")
