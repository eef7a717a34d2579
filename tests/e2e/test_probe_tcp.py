"""The TCP prober against real peers on loopback: `openssl s_server` for the TLS
client as servers see it, and small servers for the STARTTLS dialogues as real
servers speak them and as broken ones do."""

import re
import socket

import pytest

from conftest import wait_for
from probe_peers import PKI, Peer, SServer, described, run_probe

SSL_REQUEST = bytes.fromhex("0000000804d2162f")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return PKI(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def s_server(tmp_path):
    started = []

    def start(*args, host="127.0.0.1"):
        server = SServer(tmp_path, *args, host=host)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def peer():
    started = []

    def start(script, host="127.0.0.1"):
        running = Peer(script, host)
        started.append(running)
        return running

    yield start
    for running in started:
        running.stop()


def serve(pki, leaf, *chain, extra=()):
    """s_server arguments for `leaf` with `chain`."""
    cert, key, chain_file = pki.server_files(leaf, *chain)
    args = ["-cert", str(cert), "-key", str(key)]
    if chain:
        args += ["-cert_chain", str(chain_file)]
    return [*args, *extra]


# --- the TLS client as a server sees it ---------------------------------------------


@pytest.mark.parametrize("version_flag, version", [("-tls1_3", 0x0304), ("-tls1_2", 0x0303)])
def test_a_probe_reports_the_sent_chain_the_verified_chain_the_version_and_the_stapled_response(
        pki, s_server, version_flag, version):
    ocsp = pki.write("ocsp.der", pki.ocsp_der)
    server = s_server(*serve(pki, pki.leaf, pki.intermediate,
                             extra=[version_flag, "-status_file", str(ocsp)]))
    # The module's files are carried, never read: missing ones change nothing.
    missing = ["--ca_file=/nonexistent/ca.pem", "--cert_file=/nonexistent/cert.pem",
               "--key_file=/nonexistent/key.pem"]
    result = run_probe(f"localhost:{server.port}", *missing, trust=pki.trust(pki.root_a),
                       pki=pki).result
    assert result["success"] is True
    assert result["prober"] == "tcp"
    assert result["version"] == version
    assert result["certificates"] == [described(pki.leaf), described(pki.intermediate)]
    assert result["verified_chains"] == [
        [described(pki.leaf), described(pki.intermediate), described(pki.root_a)]]
    assert result["ocsp_response"] == pki.ocsp_der.hex()
    assert result["server_name"] == "localhost"
    assert (result["did_resume"], result["negotiated_protocol"]) == (False, "")
    # The TLS-unique value exists up to TLS 1.2 only: the client's Finished message.
    assert len(result["tls_unique"]) == (24 if version == 0x0303 else 0)


@pytest.mark.parametrize("sent, roots, chains", [
    ("intermediate cross", "root_a root_b",
     [["leaf", "intermediate", "root_a"], ["leaf", "cross", "root_b"]]),
    ("intermediate cross", "root_a", [["leaf", "intermediate", "root_a"]]),
    ("intermediate cross", "root_b", [["leaf", "cross", "root_b"]]),
    # A path through an expired certificate does not verify, so it is no chain.
    ("intermediate cross_expired", "root_a root_b", [["leaf", "intermediate", "root_a"]]),
    # Every trusted certificate is an anchor: one found in the store ends the path,
    # the same one sent by the peer continues it.
    ("intermediate", "intermediate root_a",
     [["leaf", "intermediate"], ["leaf", "intermediate", "root_a"]]),
    ("intermediate", "intermediate", [["leaf", "intermediate"]]),
    ("intermediate cross", "intermediate root_b",
     [["leaf", "intermediate"], ["leaf", "cross", "root_b"]]),
])
def test_every_chain_to_a_trusted_root_is_reported(pki, s_server, sent, roots, chains):
    chain = [getattr(pki, name) for name in sent.split()]
    server = s_server(*serve(pki, pki.leaf, *chain))
    trust = pki.trust(*(getattr(pki, name) for name in roots.split()))
    result = run_probe(f"localhost:{server.port}", trust=trust, pki=pki).result
    assert result["certificates"] == [described(pki.leaf)] + [described(c) for c in chain]
    want = [[described(getattr(pki, name)) for name in names] for names in chains]
    assert sorted(result["verified_chains"], key=str) == sorted(want, key=str)


@pytest.mark.parametrize("leaf, options, roots, error", [
    ("expired", [], "root_a", "tls: certificate verify failed: certificate has expired"),
    ("self_signed", [], "root_a", "tls: certificate verify failed: self-signed certificate"),
    ("leaf", [], "root_b", "tls: certificate verify failed: unable to get local issuer certificate"),
    ("leaf", ["--server_name=other.example"], "root_a",
     "tls: certificate verify failed: hostname mismatch"),
])
def test_a_peer_that_fails_verification_fails_the_probe(pki, s_server, leaf, options, roots, error):
    issued = getattr(pki, leaf)
    chain = [] if leaf == "self_signed" else [pki.intermediate]
    server = s_server(*serve(pki, issued, *chain))
    run = run_probe(f"localhost:{server.port}", *options, trust=pki.trust(getattr(pki, roots)), pki=pki)
    assert run.error == error


@pytest.mark.parametrize("leaf", ["expired", "self_signed"])
def test_without_verification_any_certificate_passes_and_no_chain_is_reported(pki, s_server, leaf):
    issued = getattr(pki, leaf)
    chain = [] if leaf == "self_signed" else [pki.intermediate]
    server = s_server(*serve(pki, issued, *chain))
    result = run_probe(f"localhost:{server.port}", "--insecure_skip_verify",
                       trust=pki.trust(pki.root_a), pki=pki).result
    assert result["certificates"] == [described(issued)] + [described(c) for c in chain]
    assert result["verified_chains"] == []


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_an_address_is_checked_against_the_ip_entries_and_never_sent_as_server_name(
        pki, peer, host):
    def script(leaf):
        cert, key = pki.bundle(leaf, pki.intermediate)
        return lambda p, connection: p.start_tls(connection, cert, key)

    with_ips = peer(script(pki.leaf), host)
    result = run_probe(with_ips.target, trust=pki.trust(pki.root_a), pki=pki).result
    assert result["verified_chains"] != []
    assert result["server_name"] == host

    without_ips = peer(script(pki.leaf_without_ips), host)
    run = run_probe(without_ips.target, trust=pki.trust(pki.root_a), pki=pki)
    assert run.error == "tls: certificate verify failed: IP address mismatch"
    for running in (with_ips, without_ips):
        running.stop()
        assert running.sni == [None]


def test_an_address_with_a_zone_is_not_the_address_a_certificate_names(pki, peer):
    cert, key = pki.bundle(pki.leaf, pki.intermediate)  # names ::1
    running = peer(lambda p, connection: p.start_tls(connection, cert, key), "::1")
    run = run_probe(f"[::1%lo]:{running.port}", trust=pki.trust(pki.root_a), pki=pki)
    assert run.error == "tls: certificate verify failed: hostname mismatch"
    running.stop()
    assert running.sni == [None]


@pytest.mark.parametrize("options, sent", [
    ([], "localhost"),
    (["--server_name=localhost."], "localhost"),
    (["--server_name=localhost.."], "localhost"),
])
def test_a_name_is_sent_as_server_name_without_trailing_dots(pki, peer, options, sent):
    cert, key = pki.bundle(pki.leaf, pki.intermediate)
    running = peer(lambda p, connection: p.start_tls(connection, cert, key))
    run = run_probe(f"localhost:{running.port}", *options, trust=pki.trust(pki.root_a), pki=pki)
    assert run.result["verified_chains"] != []
    running.stop()
    assert running.sni == [sent]


def test_a_server_that_speaks_only_tls_1_1_fails_the_handshake(pki, s_server):
    server = s_server(*serve(pki, pki.leaf, pki.intermediate,
                             extra=["-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"]))
    run = run_probe(f"localhost:{server.port}", "--insecure_skip_verify")
    assert run.error == "tls: tlsv1 alert protocol version"
    assert "unsupported protocol" in server.output


def test_the_client_hello_and_the_answer_to_a_certificate_request(pki, s_server):
    server = s_server(*serve(pki, pki.leaf, pki.intermediate, extra=["-trace", "-verify", "1"]))
    run = run_probe(f"localhost:{server.port}", trust=pki.trust(pki.root_a), pki=pki)
    assert run.result["success"] is True
    # s_server may still be writing the end of its trace when the probe has ended.
    assert wait_for(lambda: "close notify" in server.output.partition("Certificate, Length=4")[2])
    trace = server.output
    hello = trace[trace.index("ClientHello"):trace.index("Sent Record")]
    for asked in ["status_request(5)", "signed_certificate_timestamps(18)",
                  "extended_master_secret(23)", "TLS_EMPTY_RENEGOTIATION_INFO_SCSV",
                  "server_name(0)"]:
        assert asked in hello
    assert "application_layer_protocol_negotiation" not in hello
    versions = hello[hello.index("supported_versions(43)"):].splitlines()[1:3]
    assert [line.strip() for line in versions] == ["TLS 1.3 (772)", "TLS 1.2 (771)"]
    assert "psk(41)" not in hello  # nothing to resume
    # Asked for a certificate, the client sends an empty list, and closes politely.
    client_certificate = trace[trace.index("Certificate, Length=4"):]
    assert "certificate_list, length=0" in client_certificate
    assert "close notify" in client_certificate


def test_many_probes_at_once_on_the_services_threads(pki, s_server):
    server = s_server(*serve(pki, pki.leaf, pki.intermediate))
    run = run_probe(f"localhost:{server.port}", "--repeat=60", "--concurrency=12",
                    trust=pki.trust(pki.root_a), pki=pki)
    assert run.status == 0, run.stdout + run.stderr
    assert "probes=60 failures=0" in run.stdout


# --- before the handshake -------------------------------------------------------


@pytest.mark.parametrize("target, options, error", [
    ("localhost", [], "address localhost: missing port in address"),
    ("a:b:443", [], "address a:b:443: too many colons in address"),
    ("[::1]", [], "address [::1]: missing port in address"),
    # With a server name the target is not split for it, but it cannot be dialled.
    ("localhost", ["--server_name=localhost"], "dial tcp: address localhost: missing port in address"),
])
def test_a_target_that_cannot_be_split_fails_before_anything_is_opened(target, options, error):
    assert run_probe(target, *options).error == error


def assert_never_connected(listener):
    """A connection made to `listener` would wait in its queue."""
    listener.setblocking(False)
    with pytest.raises(BlockingIOError):
        listener.accept()


# What the system resolver would read as a number cut to 16 bits, so as port P, or
# as port 0.
WRAPPING_PORTS = {
    "empty": (lambda p: "", ["tcp"]),
    "above 65535": (lambda p: str(p + 65536), ["tcp", "https"]),
    "2^32 above": (lambda p: str(p + 2**32), ["tcp", "https"]),
    "negative": (lambda p: str(p - 65536), ["tcp"]),
    "signed": (lambda p: f"+{p}", ["tcp"]),
    "after a blank": (lambda p: f" {p}", ["tcp"]),
}


@pytest.mark.parametrize("port, prober", [(name, prober) for name, (_, probers) in
                                          WRAPPING_PORTS.items() for prober in probers])
def test_a_port_that_is_not_a_number_up_to_65535_fails_before_any_connection(port, prober):
    with socket.create_server(("127.0.0.1", 0)) as listener:
        target = "127.0.0.1:" + WRAPPING_PORTS[port][0](listener.getsockname()[1])
        error = f"dial tcp: address {target}: invalid port"
        if prober == "https":
            error = f'Get "https://{target}": {error}'
        assert run_probe(target, f"--prober={prober}").error == error
        assert_never_connected(listener)


@pytest.mark.parametrize("host", ["127.1", "0177.0.0.1", "2130706433", "0x7f000001",
                                  "127.000.000.001"])
def test_an_ipv4_address_not_in_dotted_decimal_fails_before_any_connection(host):
    with socket.create_server(("127.0.0.1", 0)) as listener:
        target = f"{host}:{listener.getsockname()[1]}"
        assert run_probe(target).error == (
            f"dial tcp: address {target}: IPv4 address not in dotted decimal")
        assert_never_connected(listener)


def test_a_refused_connection_fails_the_probe():
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
        run = run_probe(f"127.0.0.1:{port}")
    assert run.error == f"dial tcp 127.0.0.1:{port}: Connection refused"


@pytest.mark.parametrize("options, error, seconds", [
    (["--timeout=1s"], "i/o timeout", 1),
    (["--timeout=30s", "--cancel_after=200ms"], "operation was canceled", 0.2),
])
def test_a_connection_attempt_ends_at_the_deadline_or_when_cancelled(options, error, seconds):
    # A listener whose queue is full lets new connection attempts wait.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        fillers = [socket.socket() for _ in range(3)]
        for filler in fillers:
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", port))
        run = run_probe(f"127.0.0.1:{port}", *options)
        for filler in fillers:
            filler.close()
    assert run.error == f"dial tcp 127.0.0.1:{port}: {error}"
    assert seconds <= run.seconds < seconds + 2


# --- STARTTLS dialogues ---------------------------------------------------------


def smtp(p, connection, tls):
    p.send(connection, b"220 mx.example ESMTP ready\r\n")
    p.read_line(connection)
    p.send(connection, b"250-mx.example greets prober\r\n250-8BITMIME\r\n250-STARTTLS\r\n"
                       b"250 SIZE 10240000\r\n")
    p.read_line(connection)
    p.send(connection, b"220 2.0.0 Ready to start TLS\r\n")
    tls(connection)


def ftp(p, connection, tls):
    p.send(connection, b"220-Welcome to the archive\r\n220-Second line\r\n220 Ready\r\n")
    p.read_line(connection)
    p.send(connection, b"234 AUTH TLS OK.\r\n")
    tls(connection)


def imap(p, connection, tls):
    p.send(connection, b"* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n")
    p.read_line(connection)
    p.send(connection, b"* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n. OK CAPABILITY completed\r\n")
    p.read_line(connection)
    p.send(connection, b". OK Begin TLS negotiation now\r\n")
    tls(connection)


def pop3(p, connection, tls):
    p.send(connection, b"+OK POP3 server ready\r\n")
    p.read_line(connection)
    p.send(connection, b"+OK Begin TLS negotiation\r\n")
    tls(connection)


def postgres(p, connection, tls):
    p.read_exactly(connection, 8)
    p.send(connection, b"S")
    tls(connection)


def plain(_p, connection, tls):
    tls(connection)


DIALOGUES = {
    "smtp": (smtp, b"EHLO prober\r\nSTARTTLS\r\n", [
        "read line: 220 mx.example ESMTP ready",
        "regex: ^220 matched: 220 mx.example ESMTP ready",
        "sending line: EHLO prober",
        "read line: 250-mx.example greets prober",
        "read line: 250-8BITMIME",
        "read line: 250-STARTTLS",
        "regex: ^250(-| )STARTTLS matched: 250-STARTTLS",
        "sending line: STARTTLS",
        "read line: 250 SIZE 10240000",
        "read line: 220 2.0.0 Ready to start TLS",
        "regex: ^220 matched: 220 2.0.0 Ready to start TLS",
    ]),
    "ftp": (ftp, b"AUTH TLS\r\n", [
        "read line: 220-Welcome to the archive",
        "regex: ^220 matched: 220-Welcome to the archive",
        "sending line: AUTH TLS",
        "read line: 220-Second line",
        "read line: 220 Ready",
        "read line: 234 AUTH TLS OK.",
        "regex: ^234 matched: 234 AUTH TLS OK.",
    ]),
    "imap": (imap, b". CAPABILITY\r\n. STARTTLS\r\n", [
        "read line: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready",
        "regex: OK matched: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready",
        "sending line: . CAPABILITY",
        "read line: * CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED",
        "regex: STARTTLS matched: * CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED",
        "read line: . OK CAPABILITY completed",
        "regex: OK matched: . OK CAPABILITY completed",
        "sending line: . STARTTLS",
        "read line: . OK Begin TLS negotiation now",
        "regex: OK matched: . OK Begin TLS negotiation now",
    ]),
    "pop3": (pop3, b"STLS\r\n", [
        "read line: +OK POP3 server ready",
        "regex: OK matched: +OK POP3 server ready",
        "sending line: STLS",
        "read line: +OK Begin TLS negotiation",
        "regex: OK matched: +OK Begin TLS negotiation",
    ]),
    "postgres": (postgres, SSL_REQUEST, [
        "sending bytes: 0000000804d2162f",
        "read bytes: 53",
        "expected bytes 53 matched with read bytes 53",
    ]),
    # Without a dialogue nothing is read or written in plain text.
    "": (plain, b"", []),
}


@pytest.mark.parametrize("protocol", DIALOGUES)
def test_a_dialogue_as_servers_speak_it_leads_to_the_handshake(pki, peer, protocol):
    script, sent, debug = DIALOGUES[protocol]
    cert, key = pki.bundle(pki.leaf, pki.intermediate)
    running = peer(lambda p, connection: script(p, connection,
                                                lambda c: p.start_tls(c, cert, key)))
    run = run_probe(f"localhost:{running.port}", f"--starttls={protocol}",
                    trust=pki.trust(pki.root_a), pki=pki)
    assert run.result["certificates"] == [described(pki.leaf), described(pki.intermediate)]
    assert run.debug == debug
    running.stop()
    assert bytes(running.received) == sent
    # The probe ends with a close_notify and the end of the connection, sending no data.
    assert running.events == ["handshake done", "close_notify", "closed"]


def greet_then(reply, ending):
    """An SMTP server that greets, answers the EHLO with `reply` and then does
    `ending` (its connection)."""
    def script(p, connection):
        p.send(connection, b"220 mx.example ESMTP\r\n")
        p.read_line(connection)
        p.send(connection, reply)
        ending(p, connection)
    return script


def half_close(p, connection):
    p.half_close(connection)


def fall_silent(p, connection):
    p.read_to_end(connection)


def answer_ssl_request(answer, ending):
    def script(p, connection):
        p.read_exactly(connection, 8)
        p.send(connection, answer)
        ending(p, connection)
    return script


def greeting_without_line_end(p, connection):
    p.send(connection, b"220 mx.example ESMTP")
    p.half_close(connection)


def line_of(length, end):
    def script(p, connection):
        p.send(connection, b"220 " + b"x" * (length - 4) + end)
        p.read_line(connection)
        p.half_close(connection)
    return script


def refuse_handshake(pki):
    """Answers STARTTLS correctly, then makes a handshake with an expired certificate."""
    cert, key = pki.bundle(pki.expired, pki.intermediate)
    return lambda p, connection: smtp(p, connection, lambda c: p.start_tls(c, cert, key))


FAILURES = [
    # name, protocol, script, timeout, error (a pattern), debug lines that must be there
    ("protocol names are exact", "SMTP", fall_silent, "5s",
     "STARTTLS is not supported for SMTP", []),
    ("an EHLO reply without STARTTLS, then the end", "smtp",
     greet_then(b"250-mx.example\r\n250 SIZE 1000\r\n", half_close), "5s",
     re.escape("regex: ^250(-| )STARTTLS didn't match: "),
     ["read line: 250-mx.example", "read line: 250 SIZE 1000"]),
    ("an EHLO reply without STARTTLS, then silence", "smtp",
     greet_then(b"250-mx.example\r\n250 SIZE 1000\r\n", fall_silent), "1s",
     r"read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i/o timeout", ["read line: 250 SIZE 1000"]),
    ("a greeting without line end, then the end", "smtp", greeting_without_line_end, "5s",
     re.escape("regex: ^250(-| )STARTTLS didn't match: "),
     ["regex: ^220 matched: 220 mx.example ESMTP", "sending line: EHLO prober"]),
    ("the longest line", "smtp", line_of(65535, b"\n"), "5s",
     re.escape("regex: ^250(-| )STARTTLS didn't match: "), ["sending line: EHLO prober"]),
    ("the longest line ended by CR LF", "smtp", line_of(65534, b"\r\n"), "5s",
     re.escape("regex: ^250(-| )STARTTLS didn't match: "), ["sending line: EHLO prober"]),
    ("a line that is too long", "smtp", line_of(65536, b""), "5s",
     "line too long: no line end within 65536 bytes", []),
    ("PostgreSQL refuses TLS", "postgres", answer_ssl_request(b"N", fall_silent), "5s",
     "read bytes 4e didn't match with expected bytes 53",
     ["sending bytes: 0000000804d2162f", "read bytes: 4e"]),
    ("PostgreSQL closes instead of answering", "postgres", answer_ssl_request(b"", half_close),
     "5s", "EOF", ["sending bytes: 0000000804d2162f"]),
]


@pytest.mark.parametrize("name, protocol, script, timeout, error, debug", FAILURES,
                         ids=[case[0] for case in FAILURES])
def test_a_dialogue_that_goes_wrong_fails_the_probe_and_closes(
        pki, peer, name, protocol, script, timeout, error, debug):
    running = peer(script)
    run = run_probe(f"127.0.0.1:{running.port}", f"--starttls={protocol}", timeout=timeout)
    assert re.fullmatch(error, run.error), run.error
    for line in debug:
        assert line in run.debug
    running.stop()
    assert running.events == ["closed"]
    if protocol == "SMTP":
        assert bytes(running.received) == b""  # nothing was sent


def test_a_handshake_that_fails_after_the_dialogue_closes_both_connections(pki, peer):
    running = peer(refuse_handshake(pki))
    run = run_probe(f"localhost:{running.port}", "--starttls=smtp", trust=pki.trust(pki.root_a),
                    pki=pki)
    assert run.error == "tls: certificate verify failed: certificate has expired"
    running.stop()
    assert running.events == ["handshake failed", "closed"]



@pytest.mark.parametrize("protocol", ["", "pop3"])
def test_cancelling_ends_a_dialogue_or_handshake_the_server_leaves_waiting(peer, protocol):
    # Not only a connection attempt: a client that leaves /probe cancels every step.
    running = peer(fall_silent)
    run = run_probe(f"127.0.0.1:{running.port}", f"--starttls={protocol}", "--cancel_after=200ms",
                    timeout="30s")
    assert re.fullmatch(r"read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: operation was canceled",
                        run.error)
    assert 0.2 <= run.seconds < 2
