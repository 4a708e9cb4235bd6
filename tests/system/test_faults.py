"""A short fixed run of the fault trials (tests/system/faults.py runs the long one): a
link cut first, while every host owns a VM with a disk, then a host crash, kill -9 of
the master's daemon and of libvirtd on a VM's host. Every trial must pass every audit,
and the cut must have been bridged by QEMU's image lock: the failover start of a VM the
cut-off host still ran was refused, never run."""

import os

import pytest

import cluster as clmod
import faults

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root"),
    pytest.mark.skipif(bool(clmod.missing_programs()),
                       reason=f"programs not built: {clmod.missing_programs()}"),
]

SEQUENCE = ["link_cut", "host_crash", "kill9_master_daemon", "kill9_libvirtd"]


def test_fixed_fault_sequence(ca_cache):
    trials = faults.run(lambda rng: SEQUENCE, seed=23, ca_cache=ca_cache)
    clmod.report("fault trials (fixed sequence):\n" + faults.table(trials))
    assert [t.kind for t in trials] == SEQUENCE
    failed = [(t.kind, t.target, t.double_runs, t.disk_conflicts, t.lost, t.problems, t.recovery)
              for t in trials if t.failed]
    assert failed == []
    cut = trials[0]
    assert cut.refused_starts >= 1, "the cut outlasted no failover start"
