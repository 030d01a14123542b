"""Support for the hostile-request suites: a fresh server under an address-space cap whose
peak resident memory (VmHWM) is read after each request."""

import os
import resource
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_test import Server  # noqa: E402,F401

# Large enough for the runtime's own reservations, small enough that a runaway request ends the
# process (and the test) instead of the machine.
ADDRESS_SPACE_CAP = 8 << 30
# A hostile request may raise the peak by at most this much over the server's baseline.
PEAK_BUDGET = 300 << 20


def _cap_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_CAP, ADDRESS_SPACE_CAP))


class CappedServer(Server):
    """A tavrin process started under ADDRESS_SPACE_CAP."""

    def __init__(self, model, *args, env=None, wait=True):
        original = subprocess.Popen

        def capped(*a, **kw):
            kw.setdefault("preexec_fn", _cap_address_space)
            return original(*a, **kw)

        subprocess.Popen = capped
        try:
            super().__init__(model, *args, env=env, wait=wait)
        finally:
            subprocess.Popen = original

    def _status_kb(self, key):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no %s for pid %d" % (key, self.proc.pid))

    def peak(self):
        """Peak resident set size so far, in bytes."""
        return self._status_kb("VmHWM")

    def resident(self):
        return self._status_kb("VmRSS")

    def alive(self):
        return self.proc.poll() is None


class HostileMixin:
    """assert_bounded(server, baseline): the server lives and its peak stayed within budget."""

    def assert_bounded(self, server, baseline, what):
        self.assertTrue(server.alive(), "%s: the server died (%s)\n%s" % (what, server.proc.returncode, server.stderr()[-2000:]))
        grown = server.peak() - baseline
        self.assertLess(grown, PEAK_BUDGET, "%s: peak grew by %.0f MB" % (what, grown / 2**20))
