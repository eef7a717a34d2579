"""Basic authentication against hostile clients: floods of wrong passwords from clients
that leave at once or stay, bounds on the bcrypt checks pending per address and in
all, and names that the time of a 401 must not tell apart. Clients speak from
addresses of their own in 127.0.0.0/8, all of them local."""

import base64
import collections
import select
import socket
import statistics
import time

from conftest import cpu_seconds, wait_for
from test_web_config import USER, PASSWORD, bcrypt, start_exporter, stop


def send_login(port, user, password, source="127.0.0.1"):
    """A connection from `source` that has sent one GET /metrics with these credentials."""
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    client.bind((source, 0))
    client.connect(("127.0.0.1", port))
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    client.sendall(f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                   f"Authorization: Basic {token}\r\n\r\n".encode())
    return client


def status_of(client, timeout=60):
    """The status of the answer on `client`, which it then closes; None for none."""
    client.settimeout(timeout)
    head = b""
    try:
        while b"\r\n" not in head and (chunk := client.recv(4096)):
            head += chunk
    finally:
        client.close()
    return int(head.split()[1]) if head.startswith(b"HTTP/1.1 ") else None


def timed_login(port, user, password, source="127.0.0.1"):
    """(status, seconds) of one login on a connection of its own."""
    start = time.monotonic()
    status = status_of(send_login(port, user, password, source))
    return status, time.monotonic() - start


def one_check(exporter, user, password):
    """The time and the exporter's CPU time that one wrong login takes, at rest
    (the median of three)."""
    times, cpu = [], []
    for _ in range(3):
        before = cpu_seconds(exporter.process.pid)
        status, seconds = timed_login(exporter.port, user, password)
        assert status == 401
        times.append(seconds)
        cpu.append(cpu_seconds(exporter.process.pid) - before)
    return statistics.median(times), statistics.median(cpu)


def test_checks_of_clients_that_left_do_not_hold_up_a_login(tmp_path):
    """Sixty wrong passwords from fifteen addresses, within every bound, whose clients
    close at once: none of their checks that had not started runs, so the right
    password after them waits for the few that had, not for sixty."""
    exporter = start_exporter(tmp_path, {"basic_auth_users": {USER: bcrypt(PASSWORD, 11)}})
    check_time, check_cpu = one_check(exporter, USER, "wrong")

    cpu_before = cpu_seconds(exporter.process.pid)
    for i in range(60):
        send_login(exporter.port, USER, f"wrong {i}", f"127.0.1.{i // 4 + 1}").close()
    time.sleep(0.2)  # the requests are in before the login
    status, seconds = timed_login(exporter.port, USER, PASSWORD)
    flood_cpu = cpu_seconds(exporter.process.pid) - cpu_before

    print(f"one check {check_time:.3f} s and {check_cpu:.3f} s of CPU; the login after "
          f"the flood {seconds:.3f} s, the flood and login {flood_cpu:.2f} s of CPU")
    assert status == 200
    # All sixty checks would take thirty times one check on two threads.
    assert seconds < 6 * check_time + 0.5
    assert flood_cpu < 15 * max(check_cpu, 0.01)
    stop(exporter)


def quick_statuses(clients, count, timeout=10):
    """The statuses of the first `count` answers among `clients`, waiting at most
    `timeout` seconds; those that answered are closed and taken off the list."""
    statuses = []

    def answered():
        readable, _, _ = select.select(clients, [], [], 0.05)
        for client in readable:
            clients.remove(client)
            statuses.append(status_of(client))
        return len(statuses) >= count

    wait_for(answered, timeout=timeout, interval=0)
    return statuses


def test_pending_checks_are_bounded_per_address_and_in_all(tmp_path):
    """One address may keep four checks pending and its next requests get 429 at
    once; all addresses together may keep 64, and the next get 503 at once. Checks of
    cost 14 stay pending for as long as the test looks."""
    exporter = start_exporter(tmp_path, {"basic_auth_users": {USER: bcrypt(PASSWORD, 14)}})
    busy, rest = [], []
    try:
        busy += [send_login(exporter.port, USER, "wrong") for _ in range(6)]
        assert quick_statuses(busy, 2) == [429, 429]
        # Fifteen addresses more, four checks each, make 64 in all; two more from
        # another address are beyond, whichever of them comes last.
        rest += [send_login(exporter.port, USER, "wrong", f"127.0.1.{i // 4 + 1}")
                 for i in range(60)]
        rest += [send_login(exporter.port, USER, PASSWORD, "127.0.2.1") for _ in range(2)]
        assert quick_statuses(rest, 2) == [503, 503]
        # No more refusals: the others wait for their checks.
        assert [status for status in quick_statuses(rest, 1, timeout=0.3) if status != 401] == []
    finally:
        for client in busy + rest:
            client.close()
    # Their checks are withdrawn with their clients: the right password gets through.
    assert timed_login(exporter.port, USER, PASSWORD, "127.0.2.1")[0] == 200
    stop(exporter)


def test_the_time_of_a_401_does_not_tell_names_apart(tmp_path):
    """A user with a cheap hash (cost 4) and one with a costly hash (cost 12). An
    unknown name, and the cheap user's wrong password, take as long as the costly
    user's wrong password, also once both users have logged in (and so are
    remembered)."""
    users = {"alice": ("alice pass", 4), "zed": ("zed pass", 12)}
    exporter = start_exporter(tmp_path, {"basic_auth_users": {
        name: bcrypt(password, cost) for name, (password, cost) in users.items()}})
    for name, (password, _) in users.items():
        assert timed_login(exporter.port, name, password)[0] == 200

    times = collections.defaultdict(list)
    for _ in range(3):
        for name in ("nobody", "alice", "zed"):
            status, seconds = timed_login(exporter.port, name, "wrong")
            assert status == 401, name
            times[name].append(seconds)
    costly = statistics.median(times["zed"])
    taken = {name: round(statistics.median(times[name]) / costly, 2) for name in times}
    print(f"the costly user's wrong password takes {costly:.3f} s; relative to it: {taken}")
    assert {name: share >= 0.5 for name, share in taken.items()} == \
        {"nobody": True, "alice": True, "zed": True}
    stop(exporter)
