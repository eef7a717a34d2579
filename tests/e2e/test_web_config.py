"""The exporter's own endpoints behind the web configuration (TLS, client certificates,
basic authentication), and /probe behind ssl.probe_allowed_targets: a real Prometheus
that gets in, curl and raw sockets that do not, renewed certificates, broken
configurations, and targets that see no connection."""

import contextlib
import ipaddress
import os
import select
import socket
import ssl
import subprocess
import time
import types

import pytest
import yaml
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from conftest import Service, anonymous_kib, free_port, raw_exchange, wait_for
from probe_peers import DAY, NOW, PKI, SServer, issue
from test_prometheus import EXAMPLES, PROMETHEUS, Prometheus, prometheus_config
from test_startup import PRIVATE_VAR_LOG, needs_private_var_log

CURL = "/usr/bin/curl"
HTPASSWD = "/usr/bin/htpasswd"
USER, PASSWORD = "prometheus", "correct horse battery staple"


def bcrypt(password, cost=5):
    """A bcrypt hash made by htpasswd (apache2-utils), as an operator makes one."""
    made = subprocess.run([HTPASSWD, "-nbBC", str(cost), "user", password], check=True,
                          capture_output=True, text=True).stdout
    return made.strip().split(":", 1)[1]


def client_cert(common_name, issuer):
    """A certificate for TLS clients (extended key usage clientAuth) from `issuer`."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(issuer.cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(NOW - DAY).not_valid_after(NOW + 30 * DAY)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]),
                           critical=False)
            .sign(issuer.key, hashes.SHA256()))
    return types.SimpleNamespace(cert=cert, key=key)


def write_pair(directory, stem, issued):
    """`stem`.crt and `stem`.key for a certificate and its key."""
    cert = directory / f"{stem}.crt"
    key = directory / f"{stem}.key"
    cert.write_bytes(issued.cert.public_bytes(serialization.Encoding.PEM))
    key.write_bytes(issued.key.private_bytes(serialization.Encoding.PEM,
                                             serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption()))
    return cert, key


class Certificates:
    """The exporter's server certificate from one root, client certificates from a
    second root that the exporter trusts and from a third that it does not."""

    def __init__(self, directory):
        self.directory = directory
        self.server_root = issue("Exporter Root", ca=True)
        self.client_root = issue("Clients Root", ca=True)
        self.stranger_root = issue("Stranger Root", ca=True)
        self.server = self.new_server_cert()
        self.server_ca = self.write("server-ca.pem", self.server_root)
        self.client_ca = self.write("clients-ca.pem", self.client_root)
        self.client = write_pair(directory, "client", client_cert("prometheus", self.client_root))
        self.stranger = write_pair(directory, "stranger", client_cert("stranger", self.stranger_root))

    def new_server_cert(self):
        return issue("localhost", self.server_root, dns=["localhost"], ips=["127.0.0.1"])

    def write(self, name, issued):
        path = self.directory / name
        path.write_bytes(issued.cert.public_bytes(serialization.Encoding.PEM))
        return path


def curl(port, path="/metrics", user=None, password=None, cert=None, cacert=None, scheme="https"):
    """(curl's exit status, HTTP status, body, headers) of one GET."""
    args = [CURL, "-sS", "--max-time", "10", "-D", "-", "-o", "/dev/stderr",
            f"{scheme}://127.0.0.1:{port}{path}"]
    if cacert:
        args += ["--cacert", str(cacert)]
    if cert:
        args += ["--cert", str(cert[0]), "--key", str(cert[1])]
    if user is not None:
        args += ["-u", f"{user}:{password}"]
    done = subprocess.run(args, capture_output=True, text=True, timeout=30)
    head = done.stdout.splitlines() or [""]
    status = int(head[0].split()[1]) if head[0].startswith("HTTP/") else None
    headers = dict(line.split(": ", 1) for line in head[1:] if ": " in line)
    return done.returncode, status, done.stderr, headers


def served_serial(port, cafile):
    """The serial number of the certificate the exporter serves now."""
    context = ssl.create_default_context(cafile=str(cafile))
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw, \
            context.wrap_socket(raw, server_hostname="localhost") as tls:
        return x509.load_der_x509_certificate(tls.getpeercert(binary_form=True)).serial_number


def start_exporter(directory, web_config=None, ssl_section=None, args=(), env=None,
                   log_level=None):
    """The exporter on a free port with `web_config` (a dict, or text as it is, written
    to web/web.yml and named relatively), the ssl section `ssl_section` and, if given,
    `log_level`."""
    port = free_port()
    log_path = directory / "quellmark.log"
    config = {"address": "127.0.0.1", "port": port, "logging": {"log_path": str(log_path)}}
    if log_level is not None:
        config["logging"]["level"] = log_level
    if web_config is not None:
        (directory / "web").mkdir(exist_ok=True)
        text = web_config if isinstance(web_config, str) else yaml.safe_dump(web_config)
        (directory / "web" / "web.yml").write_text(text)
        config["web_config_file"] = "web/web.yml"
    if ssl_section is not None:
        config["ssl"] = ssl_section
    (directory / "quellmark.yaml").write_text(yaml.safe_dump(config, sort_keys=False))
    exporter = Service(directory, [f"--config={directory / 'quellmark.yaml'}", *args], env,
                       log_path)
    exporter.port = port
    exporter.wait_running_or_ended(port)
    assert exporter.process.poll() is None, exporter.stderr
    return exporter


def stop(exporter):
    stopped = exporter.stop()
    assert (stopped.status, "Sanitizer" in stopped.stderr) == (0, False), stopped.stderr
    return stopped


@pytest.fixture(scope="module")
def secured(tmp_path_factory):
    """The exporter over TLS with client certificates required and verified and one
    basic-auth user; /probe may reach the test's TLS server only. Prometheus scrapes
    it and drives /probe with the example's jobs, over TLS with the client
    certificate and the password."""
    if not PROMETHEUS.exists():
        pytest.skip("/usr/bin/prometheus is missing; scripts/install-deps installs it")
    directory = tmp_path_factory.mktemp("secured")
    certs = Certificates(directory)
    pki = PKI(directory)
    leaf, key, chain = pki.server_files(pki.leaf, pki.intermediate)
    tls_server = SServer(directory, "-cert", str(leaf), "-key", str(key), "-cert_chain",
                         str(chain))
    web_config = {
        "tls_server_config": {"cert_file": "server.crt", "key_file": "server.key",
                              "client_auth_type": "RequireAndVerifyClientCert",
                              "client_ca_file": str(certs.client_ca), "min_version": "TLS12"},
        "basic_auth_users": {USER: bcrypt(PASSWORD)},
    }
    probe_target = f"localhost:{tls_server.port}"
    exporter_dir = directory / "exporter"
    (exporter_dir / "web").mkdir(parents=True)
    write_pair(exporter_dir / "web", "server", certs.server)
    exporter = start_exporter(
        exporter_dir, web_config,
        {"modules": {"tcp_tls": {"prober": "tcp"}}, "probe_allowed_targets": [probe_target]},
        env={"SSL_CERT_FILE": str(pki.trust(pki.root_a)), "SSL_CERT_DIR": str(pki.empty_dir)})
    prometheus = None
    try:
        config = prometheus_config(EXAMPLES, f"127.0.0.1:{exporter.port}", probe_target)
        for job in config["scrape_configs"]:
            job["scheme"] = "https"
            job["tls_config"] = {"ca_file": str(certs.server_ca), "cert_file": str(certs.client[0]),
                                 "key_file": str(certs.client[1])}
            job["basic_auth"] = {"username": USER, "password": PASSWORD}
        prometheus_dir = directory / "prometheus"
        prometheus_dir.mkdir()
        prometheus = Prometheus(prometheus_dir, config)
        yield types.SimpleNamespace(certs=certs, exporter=exporter, prometheus=prometheus,
                                    tls_server=tls_server, port=exporter.port)
    finally:
        if prometheus:
            prometheus.stop()
        stopped = exporter.stop()
        tls_server.stop()
    assert (stopped.status, "Sanitizer" in stopped.stderr) == (0, False), stopped.stderr
    # Neither the password nor its hash ever reaches the log or the standard streams.
    for text in (exporter.stderr, exporter.stdout,
                 exporter.log_path.read_text(errors="replace")):
        assert PASSWORD not in text and web_config["basic_auth_users"][USER] not in text


def test_prometheus_scrapes_and_probes_over_tls_with_basic_auth(secured):
    prometheus, port = secured.prometheus, secured.port

    def ups():
        return {(labels["job"], labels["instance"]): value
                for labels, value in prometheus.query("up")}

    expected = {("quellmark", f"127.0.0.1:{port}"): 1,
                ("quellmark_probe", f"localhost:{secured.tls_server.port}"): 1}
    assert wait_for(lambda: ups() == expected, 30), (ups(), prometheus.log_path.read_text()[-3000:])
    # /probe ran through the allow-list and its result reached the scrape.
    assert wait_for(lambda: [v for _, v in prometheus.query("ssl_probe_success")] == [1], 30)
    assert prometheus.eventually('ssl_cert_not_after{cn="localhost"}')
    assert "Listening and serving quellmark on [https://127.0.0.1:" in secured.exporter.stdout


def test_clients_without_credentials_or_the_right_certificate_are_refused(secured):
    port, certs = secured.port, secured.certs
    status, code, body, headers = curl(port, cert=certs.client, cacert=certs.server_ca,
                                       user=USER, password=PASSWORD)
    assert (status, code) == (0, 200) and "ssl_probe_success" in body

    for path in ("/metrics", "/probe?module=tcp_tls&target=localhost:1", "/nowhere", "//healthz"):
        status, code, body, headers = curl(port, path, cert=certs.client, cacert=certs.server_ca)
        assert (status, code, body) == (0, 401, "Unauthorized\n"), path
        assert headers.get("WWW-Authenticate") == "Basic", path
    for user, password in ((USER, "wrong"), (USER, ""), ("someone", PASSWORD)):
        status, code, body, _ = curl(port, cert=certs.client, cacert=certs.server_ca, user=user,
                                     password=password)
        assert (status, code) == (0, 401), (user, password)

    # The handshake fails without a client certificate, with one from another root,
    # and over plain HTTP nothing is served.
    for cert in (None, certs.stranger):
        status, code, _, _ = curl(port, cert=cert, cacert=certs.server_ca, user=USER,
                                  password=PASSWORD)
        assert status != 0 and code is None, cert
    status, code, _, _ = curl(port, scheme="http", user=USER, password=PASSWORD)
    assert code != 200


def test_a_stalled_handshake_is_cut(secured):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", secured.port), timeout=30) as stalled:
        stalled.sendall(b"\x16\x03\x01")  # the start of a ClientHello, never finished
        assert stalled.recv(1024) == b""
    assert 9 < time.monotonic() - started < 20


PLAIN_HTTP_ANSWER = (b"HTTP/1.0 400 Bad Request\r\n\r\n"
                     b"Client sent an HTTP request to an HTTPS server.\n")

# What a client sends first to the TLS port, in pieces, and whether it gets Go's answer
# to plain HTTP; the others are closed without an answer, as a failed handshake is, with
# OpenSSL's reason at debug level.
FIRST_BYTES = [
    ("GET", [b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"], None),
    ("HEAD", [b"HEAD / HTTP/1.0\r\n\r\n"], None),
    ("POST", [b"POST /probe HTTP/1.1\r\nContent-Length: 0\r\n\r\n"], None),
    ("PUT", [b"PUT /x HTTP/1.1\r\n\r\n"], None),
    ("OPTIONS in pieces", [b"OP", b"TIONS * HTTP/1.1\r\n\r\n"], None),
    ("DELETE", [b"DELETE / HTTP/1.1\r\n\r\n"], "TLS handshake error: wrong version number"),
    ("lower-case get", [b"get / HTTP/1.1\r\n\r\n"], "TLS handshake error: wrong version number"),
    ("garbage", [b"\x00\x01hello, exporter\n"], "TLS handshake error: wrong version number"),
    ("three bytes, then gone", [b"GET"], "TLS handshake error: stream truncated"),
]


def first_answer(port, pieces):
    """All that the exporter sends to a client that sends `pieces` and waits for the
    connection to close."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        for piece in pieces:
            raw.sendall(piece)
            time.sleep(0.05)
        if len(b"".join(pieces)) < 5:
            raw.shutdown(socket.SHUT_WR)
        received = b""
        while chunk := raw.recv(4096):
            received += chunk
        return received


def test_plain_http_to_the_tls_port_gets_gos_answer(tmp_path):
    certs = Certificates(tmp_path)
    (tmp_path / "web").mkdir()
    write_pair(tmp_path / "web", "server", certs.server)
    exporter = start_exporter(tmp_path, {"tls_server_config": {"cert_file": "server.crt",
                                                               "key_file": "server.key"}},
                              log_level="debug")
    # The readiness check's connection, closed before a handshake, is logged too: waited
    # for, so as not to be counted below.
    assert wait_for(lambda: exporter.logged("TLS handshake error: stream truncated"), 5)
    errors_before = exporter.log_path.read_text().count("TLS handshake error")
    for name, pieces, logged in FIRST_BYTES:
        assert first_answer(exporter.port, pieces) == (b"" if logged else PLAIN_HTTP_ANSWER), name
        if logged:
            assert wait_for(lambda: exporter.logged(logged), 5), name
        # A TLS client is served on the same port right after.
        assert curl(exporter.port, "/healthz", cacert=certs.server_ca)[:2] == (0, 200), name

    # As curl shows it to the one who forgot the scheme.
    status, code, body, _ = curl(exporter.port, "/metrics", scheme="http")
    assert (status, code, body) == (0, 400, "Client sent an HTTP request to an HTTPS server.\n")
    # Go logs nothing of the plain requests it answers, and neither does the exporter.
    assert exporter.log_path.read_text().count("TLS handshake error") - errors_before == sum(
        1 for _, _, logged in FIRST_BYTES if logged)
    stop(exporter)


def test_a_renewed_certificate_is_served_without_a_restart(tmp_path):
    certs = Certificates(tmp_path)
    web = tmp_path / "web"
    web.mkdir()
    write_pair(web, "server", certs.server)
    exporter = start_exporter(tmp_path, {"tls_server_config": {"cert_file": "server.crt",
                                                               "key_file": "server.key"}})
    assert served_serial(exporter.port, certs.server_ca) == certs.server.cert.serial_number
    assert curl(exporter.port, "/healthz", cacert=certs.server_ca)[:2] == (0, 200)

    # As renewal tools do: new files put in place by renaming, the key first.
    renewed = certs.new_server_cert()
    staging = tmp_path / "staging"
    staging.mkdir()
    cert, key = write_pair(staging, "server", renewed)
    key.rename(web / "server.key")
    cert.rename(web / "server.crt")
    assert wait_for(lambda: served_serial(exporter.port, certs.server_ca)
                    == renewed.cert.serial_number, 10)
    assert curl(exporter.port, "/healthz", cacert=certs.server_ca)[:2] == (0, 200)
    assert exporter.logged("Loaded the renewed TLS certificate from")

    # A certificate whose key is not there yet: the previous pair stays in use.
    newer = certs.new_server_cert()
    cert, _ = write_pair(staging, "server", newer)
    cert.rename(web / "server.crt")
    assert served_serial(exporter.port, certs.server_ca) == renewed.cert.serial_number
    assert served_serial(exporter.port, certs.server_ca) == renewed.cert.serial_number
    warning = "Keeping the TLS certificate loaded before: key_file "
    assert wait_for(lambda: exporter.logged(warning), 10)
    assert exporter.log_path.read_text().count(warning) == 1  # once for this version
    stop(exporter)


def pem(issued):
    """The certificate and the key of `issued` as PEM text."""
    return (issued.cert.public_bytes(serialization.Encoding.PEM).decode(),
            issued.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption()).decode())


def test_inline_certificate_key_and_client_roots_are_served(tmp_path):
    certs = Certificates(tmp_path)
    cert, key = pem(certs.server)
    exporter = start_exporter(tmp_path, {"tls_server_config": {
        "cert": cert, "key": key, "client_auth_type": "RequireAndVerifyClientCert",
        "client_ca": certs.client_root.cert.public_bytes(serialization.Encoding.PEM).decode()}})
    assert served_serial(exporter.port, certs.server_ca) == certs.server.cert.serial_number
    assert curl(exporter.port, "/healthz", cert=certs.client, cacert=certs.server_ca)[:2] == (0, 200)
    assert curl(exporter.port, "/healthz", cert=certs.stranger, cacert=certs.server_ca)[1] is None
    assert "certificate of tls_server_config.cert" in exporter.log_path.read_text()
    stopped = stop(exporter)
    body = key.splitlines()[1]  # a line of the key's base64
    for text in (stopped.stderr, exporter.stdout, exporter.log_path.read_text()):
        assert body not in text


def inline_broken(certs):
    """Web configurations with inline material that cannot be used, and the line that
    refuses each; none of them shows the key's text."""
    cert, key = pem(certs.server)
    _, other_key = pem(certs.new_server_cert())
    return [
        ({"cert": "not PEM", "key": key}, "tls_server_config: cert: no certificate in PEM form"),
        ({"cert": cert, "key": other_key},
         "tls_server_config: key does not match the certificate of cert"),
        ({"cert": cert, "key": cert},
         "tls_server_config: key: no unencrypted private key in PEM form"),
        ({"cert": cert, "key_file": "server.key", "key": key},
         "tls_server_config: give key_file or key, not both"),
        ({"cert": cert, "key": key, "client_auth_type": "RequireAndVerifyClientCert",
          "client_ca": key}, "tls_server_config: client_ca: no certificate in PEM form"),
    ], key


def test_inline_material_that_cannot_be_used_stops_the_start(tmp_path):
    certs = Certificates(tmp_path)
    web = tmp_path / "web"
    web.mkdir()
    write_pair(web, "server", certs.server)
    cases, key = inline_broken(certs)
    for tls, message in cases:
        (web / "web.yml").write_text(yaml.safe_dump({"tls_server_config": tls}))
        (tmp_path / "quellmark.yaml").write_text(yaml.safe_dump({
            "address": "127.0.0.1", "port": free_port(), "web_config_file": "web/web.yml"}))
        exporter = Service(tmp_path, [f"--config={tmp_path / 'quellmark.yaml'}"], {}, None)
        assert exporter.process.wait(timeout=30) == 1, message
        assert exporter.stderr.splitlines()[-1] == f"web configuration {web}/web.yml: {message}"
        assert key.splitlines()[1] not in exporter.stderr + exporter.stdout, message


def san_client(directory, stem, issuer, names, common_name="scraper"):
    """A client certificate from `issuer` whose SANs are `names` (x509 general names)."""
    key = ec.generate_private_key(ec.SECP256R1())
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)]))
               .issuer_name(issuer.cert.subject).public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(NOW - DAY).not_valid_after(NOW + 30 * DAY)
               .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]),
                              critical=False))
    if names:
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    issued = types.SimpleNamespace(cert=builder.sign(issuer.key, hashes.SHA256()), key=key)
    return write_pair(directory, stem, issued)


# Loopback addresses only: they are compared with the certificate's, never dialled.
ALLOWED_SANS = ["scraper.example", "127.1.2.3", "::1", "ops@example.com",
                "spiffe://example.org/prometheus"]

# A client's SANs, and whether it gets in with ALLOWED_SANS.
SAN_CLIENTS = [
    ("DNS name", [x509.DNSName("scraper.example")], True),
    ("IPv4 address", [x509.IPAddress(ipaddress.ip_address("127.1.2.3"))], True),
    ("IPv6 address, as Go writes it", [x509.IPAddress(ipaddress.ip_address("0:0:0:0:0:0:0:1"))],
     True),
    ("IPv4-mapped IPv6 address, which Go writes as IPv4",
     [x509.IPAddress(ipaddress.ip_address("::ffff:127.1.2.3"))], True),
    ("e-mail address", [x509.RFC822Name("ops@example.com")], True),
    ("URI", [x509.UniformResourceIdentifier("spiffe://example.org/prometheus")], True),
    ("one of several", [x509.DNSName("other.example"), x509.DNSName("scraper.example")], True),
    ("none allowed", [x509.DNSName("other.example"), x509.IPAddress(ipaddress.ip_address("127.1.2.4"))],
     False),
    ("another case", [x509.DNSName("Scraper.example")], False),
    ("a suffix only", [x509.DNSName("x.scraper.example")], False),
    ("the allowed name as a URI", [x509.UniformResourceIdentifier("scraper.example")], True),
    ("no SAN, the allowed name as common name", [], False),
]


def test_a_client_certificate_needs_an_allowed_san(tmp_path):
    certs = Certificates(tmp_path)
    (tmp_path / "web").mkdir()
    write_pair(tmp_path / "web", "server", certs.server)
    exporter = start_exporter(tmp_path, {"tls_server_config": {
        "cert_file": "server.crt", "key_file": "server.key",
        "client_auth_type": "RequireAndVerifyClientCert", "client_ca_file": str(certs.client_ca),
        "client_allowed_sans": ALLOWED_SANS}})
    for name, sans, admitted in SAN_CLIENTS:
        client = san_client(tmp_path, "san", certs.client_root, sans, common_name="scraper.example")
        status, code, _, _ = curl(exporter.port, "/healthz", cert=client, cacert=certs.server_ca)
        assert (code == 200) == admitted and (status == 0) == admitted, name
    # An allowed SAN does not stand in for the roots: the stranger's root is not trusted.
    stranger = san_client(tmp_path, "stranger-san", certs.stranger_root,
                          [x509.DNSName("scraper.example")])
    assert curl(exporter.port, "/healthz", cert=stranger, cacert=certs.server_ca)[1] is None
    stop(exporter)

    # With RequireAnyClientCert the certificate is not verified, as in the toolkit, but
    # its SANs are still checked.
    exporter = start_exporter(tmp_path, {"tls_server_config": {
        "cert_file": "server.crt", "key_file": "server.key",
        "client_auth_type": "RequireAnyClientCert", "client_allowed_sans": ALLOWED_SANS}})
    assert curl(exporter.port, "/healthz", cert=stranger, cacert=certs.server_ca)[:2] == (0, 200)
    assert curl(exporter.port, "/healthz", cert=certs.stranger, cacert=certs.server_ca)[1] is None
    stop(exporter)


OPENSSL = "/usr/bin/openssl"


def handshake(port, cafile, *options):
    """(whether `openssl s_client` with `options` completes a handshake, its output)."""
    done = subprocess.run([OPENSSL, "s_client", "-connect", f"127.0.0.1:{port}", "-servername",
                           "localhost", "-CAfile", str(cafile), "-verify_return_error", "-brief",
                           *options], input="", capture_output=True, text=True, timeout=30)
    return done.returncode == 0, done.stdout + done.stderr


def test_cipher_suites_bound_tls12_and_curve_preferences_bound_the_groups(tmp_path):
    certs = Certificates(tmp_path)
    (tmp_path / "web").mkdir()
    write_pair(tmp_path / "web", "server", certs.server)
    exporter = start_exporter(tmp_path, {"tls_server_config": {
        "cert_file": "server.crt", "key_file": "server.key",
        "cipher_suites": ["TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                          "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"],
        "curve_preferences": ["CurveP384", "CurveP256"]}})
    port, ca = exporter.port, certs.server_ca
    # TLS 1.2: only the listed suites.
    for suite, agreed in (("ECDHE-ECDSA-AES256-GCM-SHA384", True),
                          ("ECDHE-ECDSA-CHACHA20-POLY1305", True),
                          ("ECDHE-ECDSA-AES128-GCM-SHA256", False),
                          ("ECDHE-ECDSA-AES256-SHA", False)):
        done, output = handshake(port, ca, "-tls1_2", "-cipher", suite)
        assert done == agreed, (suite, output)
        if agreed:
            assert f"Ciphersuite: {suite}" in output, output
    # TLS 1.3's suites are not chosen by the list.
    done, output = handshake(port, ca, "-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256")
    assert done and "Ciphersuite: TLS_AES_128_GCM_SHA256" in output, output
    # Groups: a client offering only a curve outside the list gets no handshake; one
    # offering X25519 first gets the server's first choice among the listed.
    # (Over TLS 1.2 the ECDSA certificate's own curve must be offered too, so only TLS
    # 1.3 shows the refusal.)
    done, output = handshake(port, ca, "-tls1_3", "-groups", "X25519")
    assert not done, output
    for version in ("-tls1_3", "-tls1_2"):
        done, output = handshake(port, ca, version, "-groups", "X25519:P-256:P-384")
        assert done and "Server Temp Key: ECDH, secp384r1" in output, (version, output)
    stop(exporter)

    # A list of TLS 1.3 suites alone leaves TLS 1.2 none to agree on, as in Go.
    exporter = start_exporter(tmp_path, {"tls_server_config": {
        "cert_file": "server.crt", "key_file": "server.key",
        "cipher_suites": ["TLS_AES_256_GCM_SHA384"]}})
    assert not handshake(exporter.port, ca, "-tls1_2")[0]
    assert handshake(exporter.port, ca, "-tls1_3")[0]
    stop(exporter)


def bytes_read(pid):
    """What the process has read so far, from files and sockets alike."""
    for line in open(f"/proc/{pid}/io"):
        if line.startswith("rchar:"):
            return int(line.split()[1])
    raise KeyError("rchar")


def test_files_dated_in_the_future_are_not_read_for_every_connection(tmp_path):
    """Times a day ahead never settle by the clock: the files are read when the
    exporter starts and once more a second later, not for every connection, and a
    rewrite in place under the same times is still served at once."""
    certs = Certificates(tmp_path)
    web = tmp_path / "web"
    web.mkdir()
    cert, key = write_pair(web, "server", certs.server)
    roots_key = ec.generate_private_key(ec.SECP256R1())
    roots = [issue(f"Client Root {i}", key=roots_key, ca=True) for i in range(1000)]
    client_ca = web / "clients-ca.pem"
    client_ca.write_bytes(b"".join(root.cert.public_bytes(serialization.Encoding.PEM)
                                   for root in [certs.client_root, *roots]))
    ahead = time.time() + DAY.total_seconds()
    files = (cert, key, client_ca)
    for path in files:
        os.utime(path, (ahead, ahead))
    size = sum(path.stat().st_size for path in files)
    exporter = start_exporter(tmp_path, {"tls_server_config": {
        "cert_file": "server.crt", "key_file": "server.key",
        "client_auth_type": "VerifyClientCertIfGiven", "client_ca_file": "clients-ca.pem"}})
    pid = exporter.process.pid

    before = bytes_read(pid)
    for _ in range(20):  # over two seconds, so that the second read falls among them
        assert served_serial(exporter.port, certs.server_ca) == certs.server.cert.serial_number
        time.sleep(0.1)
    assert bytes_read(pid) - before < 2 * size

    renewed = certs.new_server_cert()
    write_pair(web, "server", renewed)
    for path in (cert, key):
        os.utime(path, (ahead, ahead))
    assert served_serial(exporter.port, certs.server_ca) == renewed.cert.serial_number
    assert curl(exporter.port, "/healthz", cacert=certs.server_ca,
                cert=certs.client)[:2] == (0, 200)
    stop(exporter)


BROKEN = [
    ("missing file", None, "open {web}/web.yml: No such file or directory"),
    ("not YAML", "tls_server_config: [", "yaml: line 1: end of sequence flow not found"),
    ("unknown field", {"tls_server_config": {"cert_file": "server.crt", "key_fil": "k"}},
     'line 3: unknown field "key_fil" in tls_server_config'),
    ("no key_file", {"tls_server_config": {"cert_file": "server.crt"}},
     "tls_server_config: key_file is missing"),
    ("missing certificate", {"tls_server_config": {"cert_file": "gone.crt", "key_file": "server.key"}},
     "tls_server_config: cert_file: open {web}/gone.crt: No such file or directory"),
    ("bad PEM", {"tls_server_config": {"cert_file": "web.yml", "key_file": "server.key"}},
     "tls_server_config: cert_file {web}/web.yml: no certificate in PEM form"),
    ("key not matching", {"tls_server_config": {"cert_file": "server.crt", "key_file": "other.key"}},
     "tls_server_config: key_file {web}/other.key does not match the certificate of cert_file "
     "{web}/server.crt"),
    ("no key in the key file", {"tls_server_config": {"cert_file": "server.crt",
                                                      "key_file": "server.crt"}},
     "tls_server_config: key_file {web}/server.crt: no unencrypted private key in PEM form"),
    ("client roots that are no PEM", {"tls_server_config": {
        "cert_file": "server.crt", "key_file": "server.key",
        "client_auth_type": "VerifyClientCertIfGiven", "client_ca_file": "server.key"}},
     "tls_server_config: client_ca_file {web}/server.key: no certificate in PEM form"),
    ("min_version above max_version", {"tls_server_config": {
        "cert_file": "server.crt", "key_file": "server.key", "min_version": "TLS13",
        "max_version": "TLS12"}},
     "tls_server_config: min_version TLS13 is above max_version TLS12"),
    ("a header the format does not allow", {"http_server_config": {"headers": {"Server": "x"}}},
     'line 3: http_server_config: HTTP header "Server" can not be configured (one of '
     "Strict-Transport-Security, X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, "
     "Content-Security-Policy)"),
    ("unknown min_version", {"tls_server_config": {
        "cert_file": "server.crt", "key_file": "server.key", "min_version": "TLS14"}},
     'line 4: unknown min_version "TLS14" (one of TLS10, TLS11, TLS12, TLS13)'),
    ("hash that is not bcrypt", {"basic_auth_users": {"bob": "$6$salt$0123456789abcdef"}},
     'line 2: basic_auth_users: user "bob": the password hash is not a bcrypt hash '
     "(60 characters beginning with $2a$, $2b$ or $2y$)"),
    ("plain password", {"basic_auth_users": {"bob": "secret"}},
     'line 2: basic_auth_users: user "bob": the password hash is not a bcrypt hash '
     "(60 characters beginning with $2a$, $2b$ or $2y$)"),
]


@pytest.mark.parametrize("web_config, message", [case[1:] for case in BROKEN],
                         ids=[case[0] for case in BROKEN])
def test_a_broken_web_configuration_fails_set_up_before_anything_listens(tmp_path, web_config,
                                                                         message):
    web = tmp_path / "web"
    web.mkdir()
    certs = Certificates(tmp_path)
    write_pair(web, "server", certs.server)
    write_pair(web, "other", certs.new_server_cert())
    if isinstance(web_config, dict):
        (web / "web.yml").write_text(yaml.safe_dump(web_config, sort_keys=False))
    elif web_config is not None:
        (web / "web.yml").write_text(web_config)
    port = free_port()
    log_path = tmp_path / "quellmark.log"
    (tmp_path / "quellmark.yaml").write_text(yaml.safe_dump({
        "address": "127.0.0.1", "port": port, "logging": {"log_path": str(log_path)},
        "web_config_file": "web/web.yml"}))
    exporter = Service(tmp_path, [f"--config={tmp_path / 'quellmark.yaml'}"], {}, log_path)
    status = exporter.process.wait(timeout=30)
    expected = f"web configuration {web}/web.yml: " + message.format(web=web)
    assert status == 1
    assert exporter.stderr.splitlines()[-1] == expected
    assert exporter.stdout == ""  # not even "Listening and serving"
    assert f"Failed to set up the web configuration: {expected}" in exporter.log_path.read_text()


def ended_with(exporter, timeout=10):
    """The exit status of a start that is to fail; one that serves instead is killed."""
    try:
        return exporter.process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        exporter.process.kill()
        exporter.process.wait()
        return "still running"


UNUSABLE_MAIN_FILES = [
    # The trial's case: the list was skipped and every interface served without credentials.
    ("a list", 'address: ""\nweb_config_file: [web.yml]\n',
     "its web_config_file cannot be used as written (line 5: cannot unmarshal !!seq into string)"),
    ("a mapping", 'address: ""\nweb_config_file: {file: web.yml}\n',
     "its web_config_file cannot be used as written (line 5: cannot unmarshal !!map into string)"),
    ("an address of the wrong kind", "address: [127.0.0.1]\nweb_config_file: web.yml\n",
     "its address cannot be used as written (line 4: cannot unmarshal !!seq into string)"),
    ("a quoted port", "port: '{port}'\nweb_config_file: web.yml\n",
     "its port cannot be used as written (line 4: cannot unmarshal !!str `{port}` into int)"),
]


@pytest.mark.parametrize("keys, reason", [case[1:] for case in UNUSABLE_MAIN_FILES],
                         ids=[case[0] for case in UNUSABLE_MAIN_FILES])
def test_a_main_file_whose_protection_cannot_be_used_as_written_does_not_start(tmp_path, keys,
                                                                               reason):
    certs = Certificates(tmp_path)
    write_pair(tmp_path, "server", certs.server)
    (tmp_path / "web.yml").write_text(yaml.safe_dump(
        {"tls_server_config": {"cert_file": "server.crt", "key_file": "server.key"},
         "basic_auth_users": {USER: bcrypt(PASSWORD)}}))
    port = free_port()
    log_path = tmp_path / "quellmark.log"
    config = tmp_path / "quellmark.yaml"
    # The address and port come first, so that the file's own lines override them.
    config.write_text(f"address: 127.0.0.1\nport: {port}\nlogging: {{log_path: {log_path}}}\n"
                      + keys.replace("{port}", str(port)))
    exporter = Service(tmp_path, [f"--config={config}"], {}, log_path)
    expected = f"configuration {config} names a web configuration, but " + reason.format(port=port)
    assert ended_with(exporter) == 1
    assert exporter.stderr.splitlines()[-1] == expected
    assert exporter.stdout == ""  # never listened


# However a file that does not parse names the key, it names it.
UNPARSEABLE_MAIN_FILES = [
    ("at a line's start", b'address: ""\nweb_config_file: web.yml\nssl: [\n',
     "yaml: line 4: end of sequence flow not found"),
    ("after a byte order mark", b'\xef\xbb\xbfweb_config_file: web.yml\nssl: [\n',
     "yaml: line 3: end of sequence flow not found"),
    ("in a flow mapping", b"{address: 127.0.0.1, web_config_file: web.yml\n",
     "yaml: line 2: end of map flow not found"),
    ("as an explicit key", b"? web_config_file\n: web.yml\nssl: [\n",
     "yaml: line 4: end of sequence flow not found"),
    ("as a tagged key", b"!!str web_config_file: web.yml\nssl: [\n",
     "yaml: line 3: end of sequence flow not found"),
]


@needs_private_var_log
@pytest.mark.parametrize("text, error", [case[1:] for case in UNPARSEABLE_MAIN_FILES],
                         ids=[case[0] for case in UNPARSEABLE_MAIN_FILES])
def test_a_main_file_that_does_not_parse_but_names_a_web_configuration_does_not_start(
        tmp_path, text, error):
    # Nothing of such a file is taken: the built-in defaults (plain HTTP on
    # 127.0.0.1:9219, the log under /var/log) would serve /metrics and /probe to every
    # local user. The run gets a private /var/log and network, where 9219 is its own.
    var_log = tmp_path / "var-log"
    var_log.mkdir()
    wrapper = [*PRIVATE_VAR_LOG[:4], "--net", *PRIVATE_VAR_LOG[4:], str(var_log)]
    config = tmp_path / "quellmark.yaml"
    config.write_bytes(text)
    exporter = Service(tmp_path, [f"--config={config}"], {}, wrapper=wrapper)
    assert ended_with(exporter) == 1
    assert exporter.stderr.splitlines()[-1] == (
        f"configuration {config} names a web configuration, but its web_config_file cannot be "
        f"used as written ({error})")
    assert exporter.stdout == ""


@pytest.mark.parametrize("value", ['""', "", "~"], ids=["empty", "nothing", "null"])
def test_an_empty_web_config_file_is_refused_rather_than_read_as_none(tmp_path, value):
    # As a template leaves the key when its variable is unset.
    config = tmp_path / "quellmark.yaml"
    config.write_text(f'address: ""\nport: {free_port()}\n'
                      f"logging: {{log_path: {tmp_path / 'quellmark.log'}}}\nweb_config_file: {value}\n")
    exporter = Service(tmp_path, [f"--config={config}"], {}, tmp_path / "quellmark.log")
    assert ended_with(exporter) == 1
    assert exporter.stderr.splitlines()[-1] == (
        f"configuration {config}: web_config_file is empty; leave the key out to serve without "
        "a web configuration")
    assert exporter.stdout == ""


SPECIAL_FILES = [
    ("FIFO", lambda path: os.mkfifo(path), "read {path}: not a regular file"),
    ("symlink to /dev/zero", lambda path: path.symlink_to("/dev/zero"),
     "read {path}: not a regular file"),
    ("file over 4 MiB", lambda path: path.write_text("# padding\n" * 500_000),
     "read {path}: File too large"),
]


@pytest.mark.parametrize("make, message", [case[1:] for case in SPECIAL_FILES],
                         ids=[case[0] for case in SPECIAL_FILES])
def test_a_web_configuration_that_is_no_small_regular_file_fails_at_once(tmp_path, make, message):
    # A FIFO held the start with nothing logged, /dev/zero grew the process without end.
    web = tmp_path / "web.yml"
    make(web)
    port = free_port()
    log_path = tmp_path / "quellmark.log"
    (tmp_path / "quellmark.yaml").write_text(yaml.safe_dump({
        "address": "127.0.0.1", "port": port, "logging": {"log_path": str(log_path)},
        "web_config_file": "web.yml"}))
    exporter = Service(tmp_path, [f"--config={tmp_path / 'quellmark.yaml'}"], {}, log_path)

    def ended_or_swelling():
        try:
            return exporter.process.poll() is not None or anonymous_kib(exporter.process.pid) > 256 << 10
        except (FileNotFoundError, ProcessLookupError, KeyError):
            return True  # gone, or a zombie, which has no memory figures left

    wait_for(ended_or_swelling, timeout=5)
    if exporter.process.poll() is None:
        exporter.process.kill()
    assert exporter.process.wait() == 1
    assert exporter.stderr.splitlines()[-1] == f"web configuration {web}: " + message.format(path=web)
    assert exporter.stdout == ""


def tls_web_config(directory, certs, name="web.yml", **extra):
    """A web configuration `name` in `directory` serving the certificate of `certs`,
    with the further sections `extra`."""
    write_pair(directory, "server", certs.server)
    path = directory / name
    path.write_text(yaml.safe_dump({"tls_server_config": {"cert_file": "server.crt",
                                                          "key_file": "server.key"}, **extra}))
    return path


def test_the_flag_alone_protects_the_endpoints(tmp_path):
    certs = Certificates(tmp_path)
    (tmp_path / "web").mkdir()
    tls_web_config(tmp_path / "web", certs, basic_auth_users={USER: bcrypt(PASSWORD)})
    # Relative to the working directory, as --config is.
    exporter = start_exporter(tmp_path, args=["--web.config.file", "web/web.yml"])
    assert "Listening and serving quellmark on [https://127.0.0.1:" in exporter.stdout
    assert curl(exporter.port, cacert=certs.server_ca, user=USER, password=PASSWORD)[:2] == (0, 200)
    assert curl(exporter.port, cacert=certs.server_ca)[:2] == (0, 401)
    assert curl(exporter.port, scheme="http", user=USER, password=PASSWORD)[1] != 200
    stop(exporter)


# The key names a file of basic authentication only, the flag one of TLS only: what a
# client meets tells which file protects the endpoints.
FLAG_OVER_KEY = [
    ("flag given", "--web.config.file=tls.yml", "https", 200),
    ("flag empty", "--web.config.file=", "http", 401),  # as if not given
]


@pytest.mark.parametrize("flag, scheme, code", [case[1:] for case in FLAG_OVER_KEY],
                         ids=[case[0] for case in FLAG_OVER_KEY])
def test_the_flag_wins_over_the_key_unless_empty(tmp_path, flag, scheme, code):
    certs = Certificates(tmp_path)
    tls_web_config(tmp_path, certs, "tls.yml")
    exporter = start_exporter(tmp_path, {"basic_auth_users": {USER: bcrypt(PASSWORD)}},
                              args=[flag])
    assert f"Listening and serving quellmark on [{scheme}://127.0.0.1:" in exporter.stdout
    assert curl(exporter.port, cacert=certs.server_ca, scheme=scheme)[:2] == (0, code)
    assert exporter.logged("Using the web configuration of --web.config.file, not the "
                           f"web_config_file of {tmp_path / 'quellmark.yaml'}") == (code == 200)
    stop(exporter)


FLAG_BROKEN = [
    ("missing file", None, "open web.yml: No such file or directory"),
    ("unknown field", {"tls_server_config": {"cert_file": "server.crt", "key_fil": "k"}},
     'line 3: unknown field "key_fil" in tls_server_config'),
    ("key not matching", {"tls_server_config": {"cert_file": "server.crt",
                                                "key_file": "other.key"}},
     "tls_server_config: key_file other.key does not match the certificate of cert_file "
     "server.crt"),
]


@pytest.mark.parametrize("web_config, reason", [case[1:] for case in FLAG_BROKEN],
                         ids=[case[0] for case in FLAG_BROKEN])
def test_a_flag_naming_a_file_that_cannot_be_used_stops_the_start(tmp_path, web_config, reason):
    # The key names a good file: a broken flag's file is not passed over for it.
    certs = Certificates(tmp_path)
    tls_web_config(tmp_path, certs, "good.yml")
    write_pair(tmp_path, "other", certs.new_server_cert())
    if web_config is not None:
        (tmp_path / "web.yml").write_text(yaml.safe_dump(web_config, sort_keys=False))
    log_path = tmp_path / "quellmark.log"
    config = tmp_path / "quellmark.yaml"
    config.write_text(yaml.safe_dump({
        "address": "127.0.0.1", "port": free_port(), "logging": {"log_path": str(log_path)},
        "web_config_file": "good.yml"}))
    exporter = Service(tmp_path, [f"--config={config}", "--web.config.file=web.yml"], {}, log_path)
    assert ended_with(exporter) == 1
    assert exporter.stderr.splitlines()[-1] == (
        f"web configuration web.yml (--web.config.file): {reason}")
    assert exporter.stdout == ""  # never listened


# Keys that alone stop the start (see UNUSABLE_MAIN_FILES) do not matter when the flag
# names the file.
BROKEN_KEYS = [
    ("a list", "web_config_file: [web.yml]\n"),
    ("a mapping", "web_config_file: {file: web.yml}\n"),
    ("empty", 'web_config_file: ""\n'),
    ("an address of the wrong kind", "address: [127.0.0.1]\nweb_config_file: web.yml\n"),
]


@pytest.mark.parametrize("keys", [case[1] for case in BROKEN_KEYS],
                         ids=[case[0] for case in BROKEN_KEYS])
def test_a_broken_key_beside_a_good_flag_starts_protected(tmp_path, keys):
    certs = Certificates(tmp_path)
    web = tls_web_config(tmp_path, certs, "flag.yml")
    port = free_port()
    log_path = tmp_path / "quellmark.log"
    config = tmp_path / "quellmark.yaml"
    config.write_text(f"address: 127.0.0.1\nport: {port}\nlogging: {{log_path: {log_path}}}\n"
                      + keys)
    exporter = Service(tmp_path, [f"--config={config}", f"--web.config.file={web}"], {}, log_path)
    exporter.wait_running_or_ended(port)
    assert exporter.process.poll() is None, exporter.stderr
    assert curl(port, "/healthz", cacert=certs.server_ca)[:2] == (0, 200)
    # Plain HTTP is not served: the port answers it as Go's servers do.
    assert curl(port, "/healthz", scheme="http")[1] == 400
    stop(exporter)


@needs_private_var_log
def test_a_main_file_that_does_not_parse_beside_a_good_flag_starts_protected(tmp_path):
    # The built-in defaults apply (127.0.0.1:9219, the log under /var/log), in a private
    # /var/log and network where 9219 is the run's own; the start line tells the scheme.
    var_log = tmp_path / "var-log"
    var_log.mkdir()
    wrapper = [*PRIVATE_VAR_LOG[:4], "--net", *PRIVATE_VAR_LOG[4:], str(var_log)]
    config = tmp_path / "quellmark.yaml"
    config.write_text('address: ""\nweb_config_file: web.yml\nssl: [\n')
    web = tls_web_config(tmp_path, Certificates(tmp_path), "flag.yml")
    exporter = Service(tmp_path, [f"--config={config}", f"--web.config.file={web}"], {},
                       wrapper=wrapper)
    exporter.wait_running_or_ended()
    assert exporter.process.poll() is None, exporter.stderr
    assert exporter.stdout == "Listening and serving quellmark on [https://127.0.0.1:9219]\n"
    stop(exporter)


@contextlib.contextmanager
def listening_peer():
    """A listener on loopback that only counts the connections made to it."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.setblocking(False)
        yield listener


def connections_seen(listener):
    ready, _, _ = select.select([listener], [], [], 0.2)
    return bool(ready)


def test_probe_refuses_targets_outside_the_allow_list_without_connecting(tmp_path):
    with listening_peer() as inside, listening_peer() as outside:
        inside_port, outside_port = inside.getsockname()[1], outside.getsockname()[1]
        exporter = start_exporter(tmp_path, ssl_section={
            "modules": {"tcp": {"prober": "tcp", "timeout": "2s"},
                        "https": {"prober": "https", "timeout": "2s"},
                        "fixed": {"prober": "tcp", "timeout": "2s",
                                  "target": f"127.0.0.1:{outside_port}"}},
            "probe_allowed_targets": [f"127.0.0.1:{inside_port}", "*.example.invalid:443"]})

        refused = [f"/probe?module=tcp&target=127.0.0.1:{outside_port}",
                   f"/probe?module=https&target=127.0.0.1:{outside_port}/metrics",
                   f"/probe?module=fixed&target=127.0.0.1:{inside_port}",
                   "/probe?module=tcp&target=localhost:{}".format(inside_port)]
        for path in refused:
            _, code, body, _ = curl(exporter.port, path, scheme="http")
            assert (code, body) == (403, "Target not allowed\n"), path
        assert not connections_seen(outside) and not connections_seen(inside)
        assert exporter.logged(f'Probe target not allowed: "127.0.0.1:{outside_port}" is in no '
                               "pattern of probe_allowed_targets")

        # An allowed target is probed: the peer sees the connection.
        _, code, _, _ = curl(exporter.port, f"/probe?module=tcp&target=127.0.0.1:{inside_port}",
                             scheme="http")
        assert code == 200 and connections_seen(inside)
        stop(exporter)


def test_a_broken_pattern_refuses_every_probe_and_says_why(tmp_path):
    with listening_peer() as peer:
        port = peer.getsockname()[1]
        exporter = start_exporter(tmp_path, ssl_section={
            "modules": {"tcp": {"prober": "tcp", "timeout": "2s"}},
            "probe_allowed_targets": [f"127.0.0.1:{port}", "example.com"]})
        _, code, body, _ = curl(exporter.port, f"/probe?module=tcp&target=127.0.0.1:{port}",
                                scheme="http")
        assert (code, body) == (500, "Internal server error\n")
        assert not connections_seen(peer)
        assert exporter.logged("Failed to load configuration: probe_allowed_targets: "
                               'pattern "example.com": missing port')
        stop(exporter)


def test_the_rate_limit_applies_before_authentication_and_the_allow_list(tmp_path):
    hashed = bcrypt(PASSWORD)
    exporter = start_exporter(
        tmp_path, {"basic_auth_users": {USER: hashed}},
        {"modules": {"tcp": {"prober": "tcp"}}, "probe_allowed_targets": []},
        args=["--use_ratelimit", "--rate_limit_size=2", "--rate_limit_interval=1h"])
    assert exporter.logged("passwords cross the network in the clear")
    path = "/probe?module=tcp&target=127.0.0.1:1"
    assert curl(exporter.port, path, USER, PASSWORD, scheme="http")[1] == 403
    assert curl(exporter.port, path, scheme="http")[1] == 401
    # The bucket is empty: even the right password gets no further than the limiter.
    _, code, body, _ = curl(exporter.port, path, USER, PASSWORD, scheme="http")
    assert (code, body) == (429, "rate limited")
    stop(exporter)


# Files that set nothing to protect, as the exporter toolkit loads them: served as
# without a web configuration.
UNPROTECTING_FILES = [
    ("empty file", ""),
    ("null tls_server_config", "tls_server_config:\n"),
    ("no users", "basic_auth_users: {}\n"),
    ("only versions", "tls_server_config:\n  min_version: TLS13\n  max_version: TLS13\n"),
]


@pytest.mark.parametrize("text", [case[1] for case in UNPROTECTING_FILES],
                         ids=[case[0] for case in UNPROTECTING_FILES])
def test_a_file_that_sets_no_protection_serves_plain_http_to_anyone(tmp_path, text):
    exporter = start_exporter(tmp_path, text)
    assert f"[http://127.0.0.1:{exporter.port}]" in exporter.stdout
    status, code, body, _ = curl(exporter.port, scheme="http")
    assert (status, code) == (0, 200) and "ssl_probe_success" in body
    assert not exporter.logged("passwords cross the network")
    # Settings of TLS without what turns it on may not be what the writer meant.
    assert exporter.logged("tls_server_config names no certificate") == text.startswith(
        "tls_server_config:\n  ")
    stop(exporter)


SECURITY_HEADERS = {"X-Frame-Options": "deny", "X-Content-Type-Options": "nosniff",
                    "Strict-Transport-Security": "max-age=31536000; includeSubDomains",
                    "Content-Security-Policy": "default-src 'self'"}


def test_the_headers_of_http_server_config_are_on_every_answer(tmp_path):
    exporter = start_exporter(tmp_path, {
        "http_server_config": {"http2": False, "headers": {**SECURITY_HEADERS,
                                                           "X-XSS-Protection": ""}},
        "basic_auth_users": {USER: bcrypt(PASSWORD)}})
    for path, user, want in (("/metrics", USER, 200), ("/nowhere", USER, 404),
                             ("//healthz", USER, 301), ("/metrics", None, 401)):
        status, code, _, headers = curl(exporter.port, path, user, PASSWORD, scheme="http")
        assert (status, code) == (0, want), path
        assert {name: headers.get(name) for name in SECURITY_HEADERS} == SECURITY_HEADERS, path
        assert "X-XSS-Protection" not in headers, path  # blank: unset
    # A request that cannot be read gets its refusal with them too.
    answer = raw_exchange(exporter.port, b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n").decode()
    assert answer.startswith("HTTP/1.1 400 Bad Request\r\n")
    head = answer.split("\r\n\r\n", 1)[0].split("\r\n")[1:]
    assert {name: value for name, value in (line.split(": ", 1) for line in head)
            if name in SECURITY_HEADERS} == SECURITY_HEADERS
    # http2 is read, and the endpoints speak HTTP/1.1 whatever it says.
    assert raw_exchange(exporter.port, b"GET /healthz HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.1 401")
    stop(exporter)


def handshake_version(port, cafile, minimum=None, maximum=None, cert=None):
    """The version a client of these bounds agrees on, or the SSL error's reason."""
    context = ssl.create_default_context(cafile=str(cafile))
    if minimum:
        context.minimum_version = minimum
    if maximum:
        context.maximum_version = maximum
    if cert:
        context.load_cert_chain(str(cert[0]), str(cert[1]))
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw, \
                context.wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(b"GET /healthz HTTP/1.0\r\n\r\n")
            answer = tls.recv(64)
            return tls.version(), answer.split(b"\r\n", 1)[0].decode()
    except (ssl.SSLError, ConnectionResetError, BrokenPipeError) as error:
        return type(error).__name__, getattr(error, "reason", None)


def test_max_version_refuses_a_client_that_speaks_only_tls_1_3(tmp_path):
    certs = Certificates(tmp_path)
    (tmp_path / "web").mkdir()
    write_pair(tmp_path / "web", "server", certs.server)
    exporter = start_exporter(tmp_path, {"tls_server_config": {
        "cert_file": "server.crt", "key_file": "server.key", "max_version": "TLS12",
        "prefer_server_cipher_suites": False}})
    assert handshake_version(exporter.port, certs.server_ca) == ("TLSv1.2", "HTTP/1.1 200 OK")
    refused = handshake_version(exporter.port, certs.server_ca, minimum=ssl.TLSVersion.TLSv1_3)
    assert refused[0] == "SSLError", refused
    stop(exporter)


@pytest.mark.parametrize("auth_type, without_cert", [
    ("RequireAndVerifyClientCert", "refused"), ("VerifyClientCertIfGiven", "HTTP/1.1 200 OK")])
def test_verifying_without_client_ca_file_trusts_the_system_roots(tmp_path, auth_type,
                                                                  without_cert):
    certs = Certificates(tmp_path)
    (tmp_path / "web").mkdir()
    write_pair(tmp_path / "web", "server", certs.server)
    empty = tmp_path / "no-certs"
    empty.mkdir()
    # The system's roots, as OpenSSL finds them: here, the clients' root alone.
    exporter = start_exporter(
        tmp_path, {"tls_server_config": {"cert_file": "server.crt", "key_file": "server.key",
                                         "client_auth_type": auth_type}},
        env={"SSL_CERT_FILE": str(certs.client_ca), "SSL_CERT_DIR": str(empty)})
    assert handshake_version(exporter.port, certs.server_ca, cert=certs.client)[1] == \
        "HTTP/1.1 200 OK"
    stranger = handshake_version(exporter.port, certs.server_ca, cert=certs.stranger)
    assert stranger[1] != "HTTP/1.1 200 OK", stranger
    alone = handshake_version(exporter.port, certs.server_ca)
    assert (alone[1] if alone[1] == "HTTP/1.1 200 OK" else "refused") == without_cert, alone
    stop(exporter)


def test_the_legacy_require_client_cert_requires_any_certificate(tmp_path):
    certs = Certificates(tmp_path)
    (tmp_path / "web").mkdir()
    write_pair(tmp_path / "web", "server", certs.server)
    exporter = start_exporter(tmp_path, {"tls_server_config": {
        "cert_file": "server.crt", "key_file": "server.key", "client_auth_type": "RequireClientCert",
        "client_ca_file": str(certs.client_ca)}})
    assert exporter.logged("client certificates: RequireAnyClientCert")
    # Any certificate, from any root; none is refused.
    assert handshake_version(exporter.port, certs.server_ca, cert=certs.stranger)[1] == \
        "HTTP/1.1 200 OK"
    assert handshake_version(exporter.port, certs.server_ca)[1] != "HTTP/1.1 200 OK"
    stop(exporter)


def test_the_rate_limit_of_the_file_wins_over_the_options(tmp_path):
    exporter = start_exporter(
        tmp_path, {"rate_limit": {"interval": "1h", "burst": 2}},
        args=["--use_ratelimit", "--rate_limit_size=50", "--rate_limit_interval=1h"])
    assert exporter.logged("Using the rate_limit of the web configuration, not --use_ratelimit")
    codes = [curl(exporter.port, "/healthz", scheme="http")[1] for _ in range(3)]
    assert codes == [200, 200, 429]
    _, _, body, _ = curl(exporter.port, "/metrics", scheme="http")
    assert body == "rate limited"
    stop(exporter)


def test_a_burst_of_zero_refuses_every_request(tmp_path):
    exporter = start_exporter(tmp_path, {"rate_limit": {"interval": "1s", "burst": 0}})
    assert [curl(exporter.port, "/healthz", scheme="http")[1] for _ in range(2)] == [429, 429]
    stop(exporter)
