"""The log API of the boot agent over HTTP, on log files seeded in its sandbox."""

from bootagent import boot_agent, boot_certs  # noqa: F401 (fixtures)

PLAIN = {"require_tls": False}
GUARD = "/var/log/tarvo-hv/tarvo-guard.log"
QEMU = "/var/log/libvirt/qemu"


def lines(a, b):
    return "".join(f"line {i}\n" for i in range(a, b + 1))


def test_guard_log_lines_parameter(boot_agent):
    a = boot_agent(config=PLAIN)
    a.put(GUARD, lines(1, 10))
    a.start()
    for query, want in (("", 200), ("?lines=0", 200), ("?lines=-3", 200), ("?lines=abc", 200),
                        ("?lines=99999", 5000), ("?lines=7", 7)):
        r = a.request("/log/guard" + query)
        assert r.status == 200 and r.headers["content-type"] == "application/json"
        assert r.json()["requested_lines"] == want, query
    r = a.request("/log/guard?lines=5")
    assert r.text == ('{"path":"/var/log/tarvo-hv/tarvo-guard.log","requested_lines":5,"truncated":true,'
                      '"content":"line 7\\nline 8\\nline 9\\nline 10\\n"}')
    assert r.json() == {"path": GUARD, "requested_lines": 5, "truncated": True, "content": lines(7, 10)}
    assert a.request("/log/guard?lines=200").json()["truncated"] is False

    # The daemon's configured path is followed on every request; a missing file is 500.
    a.sh("echo '{\"log_file_path\": \"/var/log/other.log\"}' > /etc/tarvo/guard.json")
    r = a.request("/log/guard")
    assert (r.status, r.text) == (500, '{"error": "impossibile leggere /var/log/other.log: open /var/log/other.log: '
                                       'no such file or directory"}\n')


def test_big_log_is_read_through_its_last_window(boot_agent):
    # 3 MiB of 512-byte numbered lines: the last 2 MiB hold 4096 lines, fewer than 5000.
    # A short head shifts the window start into the middle of a line.
    count = 3 * 1024 * 1024 // 512
    data = "#####" + "".join(f"{i:0511d}\n" for i in range(count))
    a = boot_agent(config=PLAIN)
    a.put(f"{QEMU}/big.log", data)
    a.start()
    window = data[-2 * 1024 * 1024:]
    complete = window[window.index("\n") + 1:]  # every complete line of the window
    body = a.request("/log/vm?name=big&lines=5000").json()
    assert body["truncated"] is True
    assert body["content"] == complete
    assert len(complete.split("\n")) - 1 == 4095
    assert body["content"].endswith(f"{count - 1:0511d}\n")

    body = a.request("/log/vm?name=big&lines=3").json()
    assert body["content"] == f"{count - 2:0511d}\n{count - 1:0511d}\n"


def test_vm_log_names(boot_agent):
    a = boot_agent(config=PLAIN)
    a.put(f"{QEMU}/web01.log", lines(1, 3))
    a.put(f"{QEMU}/...log", "dots\n")
    a.start()
    r = a.request("/log/vm?name=web01")
    assert r.json() == {"path": f"{QEMU}/web01.log", "requested_lines": 200, "truncated": False, "content": lines(1, 3)}
    assert a.request("/log/vm?name=..").json()["content"] == "dots\n"
    for query, status, body in (
            ("", 400, '{"error": "parametro \'name\' mancante"}\n'),
            ("?name=", 400, '{"error": "parametro \'name\' mancante"}\n'),
            ("?name=a/b", 400, '{"error": "nome VM non valido"}\n'),
            ("?name=..%2F..%2Fetc%2Fshadow", 400, '{"error": "nome VM non valido"}\n'),
            ("?name=web%2001", 400, '{"error": "nome VM non valido"}\n'),
            ("?name=ghost", 404, '{"error": "log non trovato per la VM \'ghost\': open '
                                 '/var/log/libvirt/qemu/ghost.log: no such file or directory"}\n')):
        r = a.request("/log/vm" + query)
        assert (r.status, r.text) == (status, body), query


def test_vm_log_list(boot_agent):
    a = boot_agent(config=PLAIN)
    a.start()
    a.sh(f"rm -rf {QEMU}")
    assert a.request("/log/vm/list").text == '{"vms":[]}'
    a.sh(f"mkdir -p {QEMU}")
    assert a.request("/log/vm/list").text == '{"vms":[]}'
    a.sh(f"cd {QEMU} && touch web01.log db.log.1 notes.txt alpha.log")
    r = a.request("/log/vm/list")
    assert (r.status, r.headers["content-type"], r.text) == (200, "application/json", '{"vms":["alpha","web01"]}')
