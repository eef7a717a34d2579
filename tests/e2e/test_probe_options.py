"""A module's own TLS options in the per-target mode: the CA file it trusts instead
of the system store, the client certificate it offers, and the TLS versions it
admits; and the classic mode, where none of them takes effect."""

import os
import subprocess
import time
import urllib.parse

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from conftest import free_port, wait_for
from probe_peers import DAY, NOW, Issued, SServer, issue
from test_exporter_probes import pki, scrape  # noqa: F401
from test_hostile_peers import growth_over_repeats, stopped_cleanly
from test_http import request
from test_per_target import of, parse_text


@pytest.fixture
def private(pki):
    """A CA that the stand-in system store (root A) does not hold, and a server
    certificate from it."""
    root = issue("Private Root", ca=True)
    return root, issue("localhost", root, dns=["localhost"], ips=["127.0.0.1"])


def client_certificate(issuer):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "prober")])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(issuer.cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(NOW - DAY).not_valid_after(NOW + DAY)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
            .sign(issuer.key, hashes.SHA256()))
    return Issued(cert, key)


@pytest.fixture
def s_server(pki, tmp_path):
    """Starts `openssl s_server` with `leaf` and the chain it sends, and `args`."""
    servers = []

    def start(leaf, chain=(), args=("-www",)):
        cert, key, chain_file = pki.server_files(leaf, *chain)
        with_chain = ("-cert_chain", str(chain_file)) if chain else ()
        servers.append(SServer(tmp_path, "-cert", str(cert), "-key", str(key), *with_chain, *args))
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def exporter(service, pki):
    """The exporter in the per-target mode (or the classic one), trusting root A as
    the system store."""

    def start(modules, per_target=True, env=None):
        env = {"SSL_CERT_FILE": str(pki.trust(pki.root_a)), "SSL_CERT_DIR": str(pki.empty_dir),
               **(env or {})}
        config = {"ssl": "\n  modules:\n" + modules}
        if per_target:
            config["per_target"] = "true"
        return service(config, env=env)

    return start


def probe(port, module, target):
    query = urllib.parse.urlencode({"module": module, "target": target})
    response, body = request(port, "GET", "/probe?" + query)
    assert response.status == 200, body
    return parse_text(body.decode())


def failure(samples):
    return [labels for name, labels, _ in samples if name == "ssl_probe_failure_info"]


def sent_common_names(samples):
    return {labels["cn"] for name, labels, _ in samples if name == "ssl_cert_not_after"}


def test_a_ca_file_is_trusted_instead_of_the_system_store_and_read_again_when_replaced(
        exporter, pki, private, s_server):
    root, leaf = private
    server = s_server(leaf)
    system = s_server(pki.leaf, [pki.intermediate])
    ca_file = pki.write("private-ca.pem", root.pem)
    running = exporter(f"""
    private: {{prober: tcp, timeout: 2s, tls_config: {{ca_file: {ca_file}}}}}
    system: {{prober: tcp, timeout: 2s}}
""")
    assert of(probe(running.port, "private", server.target), "ssl_probe_success") == [1]
    # Only the file is trusted: the system store's root no longer is.
    samples = probe(running.port, "private", system.target)
    assert failure(samples) == [{"stage": "verify", "reason": "unable to get local issuer certificate"}]
    samples = probe(running.port, "system", server.target)
    assert failure(samples) == [{"stage": "verify", "reason": "unable to get local issuer certificate"}]

    # Replaced in place, then by renaming: each version is picked up, settled or not.
    ca_file.write_bytes(pki.root_a.pem)
    assert wait_for(lambda: of(probe(running.port, "private", system.target),
                               "ssl_probe_success") == [1], timeout=5)
    time.sleep(1.5)  # settled: later probes trust what was read until the file changes
    assert of(probe(running.port, "private", server.target), "ssl_probe_success") == [0]
    renamed = pki.write("private-ca.pem.new", root.pem, pki.root_a.pem)
    os.rename(renamed, ca_file)
    for target in (server.target, system.target):
        assert of(probe(running.port, "private", target), "ssl_probe_success") == [1], target


def test_the_sweep_probes_with_the_module_options_too(service, pki, private, s_server):
    root, leaf = private
    server = s_server(leaf)
    ca_file = pki.write("private-ca.pem", root.pem)
    env = {"SSL_CERT_FILE": str(pki.trust(pki.root_a)), "SSL_CERT_DIR": str(pki.empty_dir)}
    running = service({"per_target": "true", "ssl": f"""
  targets:
    - {{url: "{server.target}", module: private}}
    - {{url: "{server.target}", module: system}}
  modules:
    private: {{prober: tcp, timeout: 2s, tls_config: {{ca_file: {ca_file}}}}}
    system: {{prober: tcp, timeout: 2s}}
"""}, env=env)

    def swept():
        _, body = request(running.port, "GET", "/metrics")
        samples = parse_text(body.decode())
        return {module: of(samples, "ssl_probe_success", module=module)
                for module in ("private", "system")}

    assert wait_for(lambda: swept() == {"private": [1], "system": [0]}), swept()


def test_the_contexts_of_files_a_module_no_longer_names_are_let_go(exporter, pki, tmp_path):
    """A module whose ca_file names another file on every probe: each name's context,
    a store of 250 roots, goes once the configuration names the next one. Kept, the
    80 names measured grew the process by about 1.1 MiB each."""
    roots_key = ec.generate_private_key(ec.SECP256R1())
    bundle = pki.write("roots.pem", *(issue(f"Root {i}", key=roots_key, ca=True).pem
                                      for i in range(250)))
    names = (tmp_path / "names")
    names.mkdir()
    # Under AddressSanitizer, freed memory would otherwise be held back and read as growth.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    running = exporter(f"""
    private: {{prober: tcp, timeout: 2s, tls_config: {{ca_file: {bundle}}}}}
""", env={"ASAN_OPTIONS": asan})
    config_path = tmp_path / "quellmark.yaml"
    closed = f"127.0.0.1:{free_port()}"  # the context is made before the dial fails
    named = [str(bundle)]

    def probe_under_a_new_name():
        name = names / f"ca-{len(named)}.pem"
        os.link(bundle, name)  # the same roots under another name
        config_path.write_text(config_path.read_text().replace(named[-1], str(name)))
        named.append(str(name))
        assert failure(probe(running.port, "private", closed))[0]["stage"] == "connect"

    growth = growth_over_repeats(running, probe_under_a_new_name, times=80)
    print(f"Anonymous memory growth over 80 names of a CA file: {growth} KiB")
    assert growth < 8192
    assert stopped_cleanly(running)


def test_module_options_that_cannot_be_used_fail_that_module_alone(exporter, pki, private,
                                                                   s_server, tmp_path):
    root, _ = private
    client = client_certificate(root)
    server = s_server(pki.leaf, [pki.intermediate])
    empty = pki.write("empty-ca.pem", b"")
    not_pem = pki.write("not-pem-ca.pem", b"-----BEGIN NOTHING-----\n")
    unreadable = tmp_path / "directory-ca"
    unreadable.mkdir()
    # Files that would hold a reading thread: a FIFO without a writer, an endless device,
    # and a file beyond the size limit (sparse, so that it costs no disk).
    fifo = tmp_path / "fifo.pem"
    os.mkfifo(fifo)
    too_large = tmp_path / "large-ca.pem"
    with open(too_large, "wb") as large:
        large.truncate((4 << 20) + 1)
    cert = pki.write("client.pem", client.pem)
    key = pki.write("client.key", client.key_pem)
    other_key = pki.write("other.key", client_certificate(root).key_pem)
    encrypted = tmp_path / "encrypted.key"
    subprocess.run(["openssl", "pkey", "-in", str(key), "-aes256", "-passout", "pass:secret",
                    "-out", str(encrypted)], check=True, capture_output=True)
    cases = {
        "ca_empty": (f"{{ca_file: {empty}}}", "tls", "cannot load CA file"),
        "ca_not_pem": (f"{{ca_file: {not_pem}}}", "tls", "cannot load CA file"),
        "ca_missing": (f"{{ca_file: {tmp_path / 'none.pem'}}}", "tls", "cannot load CA file"),
        "ca_directory": (f"{{ca_file: {unreadable}}}", "tls", "cannot load CA file"),
        "ca_fifo": (f"{{ca_file: {fifo}}}", "tls", "cannot load CA file"),
        "ca_device": ("{ca_file: /dev/zero}", "tls", "cannot load CA file"),
        "ca_too_large": (f"{{ca_file: {too_large}}}", "tls", "cannot load CA file"),
        "no_key": (f"{{cert_file: {cert}}}", "tls", "cannot load client certificate"),
        "no_cert": (f"{{key_file: {key}}}", "tls", "cannot load client certificate"),
        "wrong_key": (f"{{cert_file: {cert}, key_file: {other_key}}}", "tls",
                      "cannot load client certificate"),
        "passphrase": (f"{{cert_file: {cert}, key_file: {encrypted}}}", "tls",
                       "cannot load client certificate"),
        "key_fifo": (f"{{cert_file: {cert}, key_file: {fifo}}}", "tls",
                     "cannot load client certificate"),
        "unknown_version": ("{min_version: TLS14}", "tls", "unknown min_version"),
        "version_not_text": ("{max_version: {TLS: 13}}", "tls", "unknown max_version"),
        "crossed_versions": ("{min_version: TLS13, max_version: TLS12}", "tls",
                             "min_version TLS13 is above max_version TLS12"),
    }
    modules = "".join(f"    {name}: {{prober: tcp, timeout: 2s, tls_config: {tls}}}\n"
                      for name, (tls, _, _) in cases.items())
    running = exporter(modules + "    good: {prober: tcp, timeout: 2s}\n")
    for name, (_, stage, reason) in cases.items():
        samples = probe(running.port, name, server.target)
        assert failure(samples) == [{"stage": stage, "reason": reason}], name
    assert of(probe(running.port, "good", server.target), "ssl_probe_success") == [1]
    assert running.logged("tls: cannot load CA file: ca_file " + str(empty))
    assert running.logged(f"ca_file: read {fifo}: not a regular file")
    assert running.logged(f"ca_file: read {too_large}: File too large")
    assert running.process.poll() is None


def test_a_client_certificate_is_offered_when_the_server_asks(exporter, pki, private, s_server):
    root, _ = private
    client = client_certificate(root)
    cert = pki.write("client.pem", client.pem)
    key = pki.write("client.key", client.key_pem)
    server = s_server(pki.leaf, [pki.intermediate],
                      ["-Verify", "1", "-CAfile", str(pki.write("client-ca.pem", root.pem)), "-www"])
    with_cert = f"cert_file: {cert}, key_file: {key}"
    running = exporter(f"""
    https: {{prober: https, timeout: 2s, tls_config: {{{with_cert}}}}}
    https_none: {{prober: https, timeout: 2s}}
    tcp12: {{prober: tcp, timeout: 2s, tls_config: {{{with_cert}, max_version: TLS12}}}}
    tcp12_none: {{prober: tcp, timeout: 2s, tls_config: {{max_version: TLS12}}}}
""")
    for module in ("https", "tcp12"):
        assert of(probe(running.port, module, server.target), "ssl_probe_success") == [1], module
    # Refused, the probe still shows the server's certificates. TLS 1.3 servers judge
    # the client's certificate after the client's handshake has ended: an https probe
    # sees the refusal in its request.
    for module, stage, reason in [("https_none", "http", "tlsv13 alert certificate required"),
                                  ("tcp12_none", "tls", "sslv3 alert handshake failure")]:
        samples = probe(running.port, module, server.target)
        assert failure(samples) == [{"stage": stage, "reason": reason}], module
        assert sent_common_names(samples) == {"localhost", "Test Intermediate"}, module


def test_min_version_admits_an_older_server(exporter, pki, s_server):
    try:
        server = s_server(pki.leaf, [pki.intermediate], ["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"])
    except AssertionError:
        pytest.skip("the local OpenSSL cannot serve TLS 1.1")
    running = exporter("""
    default: {prober: tcp, timeout: 2s}
    old: {prober: tcp, timeout: 2s, tls_config: {min_version: TLS11}}
    old_capped: {prober: tcp, timeout: 2s, tls_config: {min_version: TLS10, max_version: TLS12}}
""")
    samples = probe(running.port, "default", server.target)
    assert of(samples, "ssl_probe_success") == [0]
    assert failure(samples)[0]["stage"] == "tls"
    for module in ("old", "old_capped"):
        samples = probe(running.port, module, server.target)
        if module == "old" and failure(samples):
            pytest.skip(f"the local OpenSSL cannot speak TLS 1.1: {failure(samples)}")
        assert of(samples, "ssl_probe_success") == [1], (module, failure(samples))
        assert of(samples, "ssl_tls_version_info", version="TLS 1.1") == [1], module


def test_the_classic_mode_reads_no_module_option(exporter, pki, private, s_server):
    root, leaf = private
    server = s_server(leaf)
    system = s_server(pki.leaf, [pki.intermediate])
    ca_file = pki.write("private-ca.pem", root.pem)
    running = exporter(f"""
    m: {{prober: tcp, timeout: 2s, tls_config: {{ca_file: {ca_file}, min_version: TLS99,
                                                  cert_file: /nonexistent, max_version: [x]}}}}
""", per_target=False)
    for target, success in [(system.target, 1.0), (server.target, 0.0)]:
        response, _ = request(running.port, "GET", f"/probe?module=m&target={target}")
        assert response.status == 200
        assert scrape(running.port)["ssl_probe_success"] == success, target
