"""Start-up checks with shared storage mounted read-only: the agent retries, warns, keeps
its previous cache and serves on. (The retries take the real 20 seconds.)"""

from bootagent import boot_agent, boot_certs  # noqa: F401 (fixtures)


def test_read_only_storage_keeps_cache(boot_agent):
    a = boot_agent(config={"require_tls": False})
    a.put("/var/lib/tarvo/local-state.json", b'{"old": true}')
    a.put("/VMSTORE/tarvo-state.json", b'{"new": true}')
    a.start(vmstore_ro=True)
    msgs = a.log_messages()
    assert msgs[3] == "[WARNING] Storage condiviso irraggiungibile o in lock! Fallback su cache locale."
    assert not any("Storage condiviso online" in m for m in msgs)
    assert a.read("/var/lib/tarvo/local-state.json") == b'{"old": true}'
    assert a.sh("ls -A /VMSTORE").split() == ["tarvo-state.json"]  # no probe file left
    # Served afterwards: the readable state file wins over the cache and refreshes it.
    r = a.request("/local/state")
    assert (r.status, r.body) == (200, b'{"new": true}')
    assert a.read("/var/lib/tarvo/local-state.json") == b'{"new": true}'
