"""What the probe tests run against: certificates made for the test run, the probe
driver, `openssl s_server`, and small servers that speak STARTTLS dialogues."""

import datetime
import ipaddress
import json
import os
import socket
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509 import ocsp
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from conftest import BINARY, LOG_LINE_PREFIX, free_port, wait_for

DRIVER = BINARY.parent / "probe_driver"

NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
DAY = datetime.timedelta(days=1)


# --- certificates ---------------------------------------------------------------


@dataclass
class Issued:
    cert: x509.Certificate
    key: ec.EllipticCurvePrivateKey

    @property
    def subject(self):
        return self.cert.subject.rfc4514_string()

    @property
    def pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM)

    @property
    def key_pem(self):
        return self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption())


def issue(common_name, issuer=None, key=None, ca=False, dns=(), ips=(), not_before=NOW - DAY,
          not_after=NOW + 30 * DAY, extensions=()):
    """A certificate for `key` (a new one when None), signed by `issuer` (an Issued),
    or self-signed without one; `extensions` are further non-critical extensions."""
    key = key or ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    signer = issuer.key if issuer else key
    builder = (x509.CertificateBuilder()
               .subject_name(name)
               .issuer_name(issuer.cert.subject if issuer else name)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(not_before)
               .not_valid_after(not_after)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
               .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(signer.public_key()),
                              critical=False))
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
    else:
        builder = builder.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                                        critical=False)
    names = [x509.DNSName(n) for n in dns] + [x509.IPAddress(ipaddress.ip_address(a)) for a in ips]
    if names:
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    for extension in extensions:
        builder = builder.add_extension(extension, critical=False)
    return Issued(builder.sign(signer, hashes.SHA256()), key)


class PKI:
    """Two roots; one intermediate key certified by both roots (the second
    certificate cross-signs it), and once more by the second root but expired; leaf
    certificates from the intermediate; a stapled OCSP response for the leaf. Files
    are written to `directory`, trust bundles as roots_*.pem."""

    def __init__(self, directory):
        self.directory = directory
        self.root_a = issue("Test Root A", ca=True)
        self.root_b = issue("Test Root B", ca=True)
        intermediate_key = ec.generate_private_key(ec.SECP256R1())
        self.intermediate = issue("Test Intermediate", self.root_a, intermediate_key, ca=True)
        self.cross = issue("Test Intermediate", self.root_b, intermediate_key, ca=True)
        self.cross_expired = issue("Test Intermediate", self.root_b, intermediate_key, ca=True,
                                   not_before=NOW - 30 * DAY, not_after=NOW - DAY)
        self.leaf = issue("localhost", self.intermediate, dns=["localhost"], ips=["127.0.0.1", "::1"])
        self.leaf_without_ips = issue("localhost", self.intermediate, dns=["localhost"])
        self.expired = issue("localhost", self.intermediate, dns=["localhost"], ips=["127.0.0.1"],
                             not_before=NOW - 30 * DAY, not_after=NOW - DAY)
        self.self_signed = issue("localhost", dns=["localhost"], ips=["127.0.0.1"])
        self.empty_dir = directory / "no-certs"
        self.empty_dir.mkdir()
        self.ocsp_der = self._ocsp_response()

    def _ocsp_response(self):
        builder = (ocsp.OCSPResponseBuilder()
                   .add_response(cert=self.leaf.cert, issuer=self.intermediate.cert,
                                 algorithm=hashes.SHA1(), cert_status=ocsp.OCSPCertStatus.GOOD,
                                 this_update=NOW - DAY, next_update=NOW + DAY,
                                 revocation_time=None, revocation_reason=None)
                   .responder_id(ocsp.OCSPResponderEncoding.HASH, self.intermediate.cert))
        return builder.sign(self.intermediate.key, hashes.SHA256()).public_bytes(
            serialization.Encoding.DER)

    def write(self, name, *parts):
        path = self.directory / name
        path.write_bytes(b"".join(parts))
        return path

    def server_files(self, leaf, *chain):
        """Files of the leaf's certificate, its key and the chain it comes with."""
        label = format(leaf.cert.serial_number, "x")
        return (self.write(f"{label}.pem", leaf.pem), self.write(f"{label}.key", leaf.key_pem),
                self.write(f"{label}-chain-{len(chain)}.pem", *(c.pem for c in chain)))

    def bundle(self, leaf, *chain):
        """Files of the leaf's certificate followed by its chain, and of its key."""
        cert, key, _ = self.server_files(leaf, *chain)
        return self.write(f"{cert.stem}-full-{len(chain)}.pem", leaf.pem, *(c.pem for c in chain)), key

    def trust(self, *roots):
        """A trust bundle of `roots`, to stand in for the system's."""
        label = "-".join(format(r.cert.serial_number, "x")[:8] for r in roots)
        return self.write(f"roots-{label}.pem", *(r.pem for r in roots))


def described(certificate):
    """A certificate as the driver prints it."""
    return {"subject": certificate.cert.subject.rfc4514_string(),
            "issuer": certificate.cert.issuer.rfc4514_string(),
            "serial": str(certificate.cert.serial_number)}


# --- the probe driver -----------------------------------------------------------


@dataclass
class ProbeRun:
    status: int
    stdout: str
    stderr: str
    seconds: float

    @property
    def result(self):
        assert self.status == 0, self.stdout + self.stderr
        return json.loads(self.stdout)

    @property
    def error(self):
        assert self.status == 1, self.stdout + self.stderr
        return self.stdout.rstrip("\n")

    @property
    def log(self):
        """Log messages as "LEVEL message"."""
        return LOG_LINE_PREFIX.sub(r"\1 ", self.stderr).splitlines()

    @property
    def debug(self):
        return [line.removeprefix("DEBUG ") for line in self.log if line.startswith("DEBUG ")]


def run_probe(target, *options, trust=None, pki=None, timeout="5s"):
    """Runs one probe; `trust` is the bundle that stands in for the system's."""
    env = dict(os.environ)
    if trust is not None:
        env["SSL_CERT_FILE"] = str(trust)
        env["SSL_CERT_DIR"] = str(pki.empty_dir)
    started = time.monotonic()
    completed = subprocess.run([str(DRIVER), f"--timeout={timeout}", *options, target],
                               capture_output=True, text=True, env=env, timeout=60)
    # A sanitizer's report would end the driver with the status of a failed probe.
    assert "Sanitizer" not in completed.stderr, completed.stderr
    return ProbeRun(completed.returncode, completed.stdout, completed.stderr,
                    time.monotonic() - started)


# --- openssl s_server -----------------------------------------------------------


class SServer:
    """`openssl s_server` on loopback; its output (with -trace, the messages) is
    collected in `output`."""

    def __init__(self, directory, *args, host="127.0.0.1", port=None):
        self.port = port or free_port()
        self.host = host
        self.log_path = directory / f"s_server-{self.port}.log"
        accept = f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"
        with open(self.log_path, "wb") as log:
            # Standard input stays open: at its end s_server would stop.
            self.process = subprocess.Popen(["openssl", "s_server", "-accept", accept, *args],
                                            stdin=subprocess.PIPE, stdout=log,
                                            stderr=subprocess.STDOUT, cwd=directory)
        assert wait_for(lambda: "ACCEPT" in self.output or self.process.poll() is not None), self.output
        assert self.process.poll() is None, self.output

    @property
    def target(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    @property
    def output(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdin.close()


# --- small servers ----------------------------------------------------------------


@dataclass
class Peer:
    """A server on loopback that runs `script(peer, connection)` for one connection
    in a thread of its own. What it read and what it saw go into `received` and
    `events`."""

    script: object
    host: str = "127.0.0.1"
    received: bytearray = field(default_factory=bytearray)
    events: list = field(default_factory=list)
    sni: list = field(default_factory=list)

    def __post_init__(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.bind((self.host, 0))
        self.listener.listen(1)
        self.listener.settimeout(10)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def target(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def _serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection:
            connection.settimeout(10)
            try:
                self.script(self, connection)
            except (OSError, ssl.SSLError) as error:
                self.events.append(f"error: {error}")

    def stop(self):
        self.listener.close()
        self.thread.join(timeout=15)
        assert not self.thread.is_alive(), "the peer did not end"

    # The vocabulary of scripts.

    def send(self, connection, data):
        connection.sendall(data)

    def read_line(self, connection):
        line = b""
        while not line.endswith(b"\n"):
            byte = connection.recv(1)
            if not byte:
                break
            line += byte
        self.received += line
        return line

    def read_exactly(self, connection, count):
        data = b""
        while len(data) < count:
            chunk = connection.recv(count - len(data))
            if not chunk:
                break
            data += chunk
        self.received += data
        return data

    def read_to_end(self, connection):
        """Reads until the client closes; records "closed"."""
        while chunk := connection.recv(65536):
            self.received += chunk
        self.events.append("closed")

    def half_close(self, connection):
        """Ends what the server sends and waits for the client to close."""
        connection.shutdown(socket.SHUT_WR)
        self.read_to_end(connection)

    def start_tls(self, connection, cert, key):
        """The server's handshake with the certificates of the files `cert` (with its
        chain) and `key`; then waits for the client's close_notify and the end of the
        TCP connection, recording what came."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        context.sni_callback = lambda _socket, name, _context: self.sni.append(name)
        with context.wrap_socket(connection, server_side=True, do_handshake_on_connect=False,
                                 suppress_ragged_eofs=False) as tls:
            try:
                tls.do_handshake()
                self.events.append("handshake done")
                data = tls.recv(65536)
                self.events.append(f"application data {data!r}" if data else "close_notify")
            except ssl.SSLEOFError:
                self.events.append("end without close_notify")
            except ssl.SSLError:
                self.events.append("handshake failed")
            with socket.socket(fileno=os.dup(tls.fileno())) as raw:
                raw.settimeout(10)
                self.read_to_end(raw)
