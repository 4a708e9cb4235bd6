"""Power profiles against a stand-in /sys/devices/system/cpu bind-mounted in the agent's
mount namespace."""

from bootagent import boot_agent, boot_certs  # noqa: F401 (fixtures)

PLAIN = {"require_tls": False}
ORDER = [0, 1, 10, 11, 12, 13, 14, 15, 2, 3, 4, 5, 6, 7, 8, 9]
NO_CPUFREQ = "impossibile trovare i file di scaling della CPU (modulo acpi_cpufreq o intel_pstate mancante)"
GOV = "/sys/devices/system/cpu/cpu{}/cpufreq/scaling_governor"


def sixteen_cores(agent, refusing=()):
    tree = agent.cpu_tree()
    for name in ("cpufreq", "cpuidle"):  # match cpu* but hold no governor file
        (tree / name).mkdir()
    for i in range(16):
        f = tree / f"cpu{i}" / "cpufreq" / "scaling_governor"
        if i in refusing:
            f.mkdir(parents=True)  # cannot be opened for writing
        else:
            f.parent.mkdir(parents=True)
            f.write_text("schedutil\n")


def test_profiles_write_every_core(boot_agent):
    a = boot_agent(config=PLAIN)
    sixteen_cores(a)
    a.start()
    for route, governor, body in (("/power/eco", "powersave", '{"status": "success", "power_state": "eco"}'),
                                  ("/power/boost", "performance", '{"status": "success", "power_state": "boost"}')):
        for method in ("GET", "POST"):
            r = a.request(route, method=method)
            assert (r.status, r.text) == (200, body)
            assert r.headers["content-type"] == "text/plain; charset=utf-8"
            assert [a.read(GOV.format(i)) for i in range(16)] == [governor.encode()] * 16
    assert a.log_messages()[-2:] == [
        "[GREEN-MODE] Ricevuto ordine dal Master: Transizione in BOOST-PROFILE...",
        "[GREEN-MODE] Nodo in Boost-Profile. Prestazioni al 100% ripristinate. Pronto per VM.",
    ]


def test_refusing_cores_warn_in_path_order(boot_agent):
    # Every core refuses, so the warnings show the order in which the files are written.
    a = boot_agent(config=PLAIN)
    sixteen_cores(a, refusing=range(16))
    a.start()
    r = a.request("/power/eco")
    assert (r.status, r.text) == (200, '{"status": "success", "power_state": "eco"}')
    msgs = a.log_messages()
    warnings = [m for m in msgs if m.startswith("[WARNING]")]
    assert warnings == [f"[WARNING] Errore nell'impostare powersave sul core {GOV.format(i)}: "
                        f"open {GOV.format(i)}: is a directory" for i in ORDER]
    assert msgs[-1] == "[GREEN-MODE] Nodo in Eco-Profile. Consumi ridotti al minimo. Rete a 10Gb attiva."


def test_one_refusing_core_still_succeeds(boot_agent):
    a = boot_agent(config=PLAIN)
    sixteen_cores(a, refusing={12})
    a.start()
    r = a.request("/power/boost", method="POST")
    assert r.status == 200
    assert [m for m in a.log_messages() if m.startswith("[WARNING]")] == [
        f"[WARNING] Errore nell'impostare performance sul core {GOV.format(12)}: open {GOV.format(12)}: is a directory"]
    assert [a.read(GOV.format(i)) for i in range(16) if i != 12] == [b"performance"] * 15


def test_no_cpufreq_is_500(boot_agent):
    a = boot_agent(config=PLAIN)
    tree = a.cpu_tree()
    for i in range(4):
        (tree / f"cpu{i}").mkdir()
    a.start()
    for route, word in (("/power/eco", "Eco"), ("/power/boost", "Boost")):
        r = a.request(route)
        assert (r.status, r.text) == (500, NO_CPUFREQ + "\n")
        assert r.headers["content-type"] == "text/plain; charset=utf-8"
        assert a.log_messages()[-1] == f"[ERROR] Fallita transizione {word}: {NO_CPUFREQ}"
