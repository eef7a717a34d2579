"""The Debian package that `make package` builds, as an operator meets it: installed
with dpkg, run as its service user with the configuration it ships, and purged.

It changes the machine (a package, a system user), so it runs only as root, one run
at a time, and only where no quellmark package is installed already."""

import fcntl
import grp
import os
import pwd
import re
import shlex
import signal
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest

from conftest import READY_LINE, wait_for
from test_demo import children
from test_http import request

REPOSITORY = Path(__file__).resolve().parents[2]
PACKAGE_DIR = Path(os.environ.get("QUELLMARK_PACKAGE_DIR", REPOSITORY / "build-package"))
VERSION = re.search(r"project\(quellmark VERSION (\S+)",
                    (REPOSITORY / "CMakeLists.txt").read_text()).group(1)
UNIT = Path("/lib/systemd/system/quellmark.service")
CONFIG = Path("/etc/kelda-exporter/quellmark.yaml")
LOG_DIR = Path("/var/log/kelda-exporter")
PORT = 9219
# Test runs of other work trees on this machine queue here rather than race for dpkg.
RUN_LOCK = Path("/run/lock/quellmark-package-test.lock")

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="installs a package: needs root")


def deb_file():
    architecture = run("dpkg", "--print-architecture").stdout.strip()
    return PACKAGE_DIR / f"quellmark_{VERSION}_{architecture}.deb"


def run(*command, check=True):
    return subprocess.run(command, capture_output=True, text=True, check=check, timeout=120,
                          stdin=subprocess.DEVNULL)


def known_to_dpkg():
    """Whether dpkg has the package in any state but purged: installed, half
    installed after a failed script, or removed with its configuration kept."""
    query = run("dpkg-query", "-W", "-f=${Status}", "quellmark", check=False)
    return query.returncode == 0 and not query.stdout.endswith(" not-installed")


def dpkg(*args):
    """dpkg, retried while apt or another dpkg holds its lock (install-deps of a
    neighbouring run, say)."""
    deadline = time.monotonic() + 120
    while True:
        done = run("dpkg", *args, check=False)
        if done.returncode == 0 or "lock" not in done.stderr or time.monotonic() > deadline:
            assert done.returncode == 0, f"dpkg {' '.join(args)}: {done.stdout}{done.stderr}"
            return done
        time.sleep(2)


def port_taken(port):
    """Whether the exporter could not listen on `port`; it binds with SO_REUSEADDR."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


@pytest.fixture(scope="module")
def package():
    """Installs the package and yields its file list; purges it at the end, however
    the tests went."""
    deb = deb_file()
    if not deb.exists():
        pytest.skip(f"{deb} is missing: run `make package` first")
    with open(RUN_LOCK, "w") as lock:
        if not wait_for(lambda: try_lock(lock), timeout=600, interval=1):
            pytest.skip(f"another run has held {RUN_LOCK} for ten minutes")
        if known_to_dpkg():
            pytest.skip("a quellmark package is on this machine already; "
                        "this test would replace and purge it")
        if theirs := [str(path) for path in (CONFIG.parent, LOG_DIR) if path.exists()]:
            pytest.skip(f"{', '.join(theirs)} exist without the package; its purge would "
                        "remove what they hold")
        try:
            install = dpkg("-i", str(deb))
            assert "warning" not in install.stderr, install.stderr
            yield run("dpkg-query", "-L", "quellmark").stdout.split("\n")
        finally:
            if known_to_dpkg():
                dpkg("--purge", "quellmark")


def try_lock(lock):
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


def test_files_are_in_place_with_their_owners_and_modes(package):
    cases = [
        ("/usr/bin/quellmark", "root", 0o755),
        ("/usr/share/man/man1/quellmark.1.gz", "root", 0o644),
        ("/usr/share/bash-completion/completions/quellmark", "root", 0o644),
        ("/usr/share/zsh/vendor-completions/_quellmark", "root", 0o644),
        (str(CONFIG), "root", 0o644),
        (str(UNIT), "root", 0o644),
        (str(LOG_DIR), "quellmark", 0o750),
    ]
    for path, owner, mode in cases:
        assert path in package, path
        status = os.stat(path)
        assert (pwd.getpwuid(status.st_uid).pw_name, stat.S_IMODE(status.st_mode)) == \
            (owner, mode), path
    assert grp.getgrgid(os.stat(LOG_DIR).st_gid).gr_name == "quellmark"

    conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", "quellmark").stdout.split()
    assert str(CONFIG) in conffiles

    page = run("man", "-l", "/usr/share/man/man1/quellmark.1.gz").stdout
    assert "--config" in page and VERSION in page
    bash = Path("/usr/share/bash-completion/completions/quellmark").read_text()
    assert run("bash", "-n", "-c", bash, check=False).returncode == 0
    assert "quellmark" in Path("/usr/share/zsh/vendor-completions/_quellmark").read_text()


def test_control_fields_name_the_libraries_and_the_machine(package):
    fields = run("dpkg-query", "-W",
                 "-f=${Version}|${Architecture}|${Section}|${Maintainer}|${Depends}",
                 "quellmark").stdout
    version, architecture, section, maintainer, depends = fields.split("|")
    assert (version, section) == (VERSION, "net")
    assert architecture == run("dpkg", "--print-architecture").stdout.strip()
    assert maintainer
    names = {alternative.split()[0] for alternative in depends.split(", ")}
    # Computed by dpkg-shlibdeps from the binary; adduser for postinst.
    assert {"libc6", "libssl3", "libstdc++6", "adduser"} <= names, depends


def test_service_user_is_a_system_user_without_a_login(package):
    user = pwd.getpwnam("quellmark")
    assert user.pw_uid < 1000 and user.pw_gid == grp.getgrnam("quellmark").gr_gid
    assert (user.pw_dir, user.pw_shell) == ("/nonexistent", "/usr/sbin/nologin")
    assert not Path("/nonexistent").exists()


def test_unit_verifies_without_a_warning(package):
    if not Path("/usr/bin/systemd-analyze").exists():
        pytest.skip("systemd-analyze is not installed")
    done = run("systemd-analyze", "verify", str(UNIT), check=False)
    assert (done.returncode, done.stdout + done.stderr) == (0, "")


def test_unit_command_serves_as_the_service_user_and_stops_on_sigterm(package):
    """Runs the unit's ExecStart as its User, with the installed configuration."""
    if port_taken(PORT):
        pytest.skip(f"127.0.0.1:{PORT}, the installed configuration's port, is in use")
    unit = UNIT.read_text().splitlines()
    command = shlex.split(next(line for line in unit if line.startswith("ExecStart="))[10:])
    assert "User=quellmark" in unit and command[0] == "/usr/bin/quellmark"
    runner = subprocess.Popen(["runuser", "-u", "quellmark", "--", *command], cwd="/",
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        # runuser waits for its child: the signal goes to the exporter itself.
        assert wait_for(lambda: "quellmark" in children(runner.pid) or runner.poll() is not None)
        exporter = children(runner.pid).get("quellmark")
        assert exporter, runner.communicate(timeout=10)
        assert pwd.getpwuid(os.stat(f"/proc/{exporter}").st_uid).pw_name == "quellmark"

        def healthy():
            try:
                return request(PORT, "GET", "/healthz")[0].status == 200
            except OSError:
                return False

        assert wait_for(lambda: runner.poll() is not None or healthy()), "no answer on /healthz"
        if runner.poll() is not None:
            _, stderr = runner.communicate()
            if "Address already in use" in stderr:
                pytest.skip(f"127.0.0.1:{PORT} was taken while the exporter started")
            pytest.fail(f"the exporter ended with status {runner.returncode}: {stderr}")
        log = LOG_DIR / "quellmark.log"
        assert wait_for(log.exists)
        assert pwd.getpwuid(log.stat().st_uid).pw_name == "quellmark"
        assert READY_LINE in log.read_text()

        os.kill(exporter, signal.SIGTERM)
        stdout, stderr = runner.communicate(timeout=15)
        assert runner.returncode == 0, stderr
        assert stdout.startswith(f"Listening and serving quellmark on [http://127.0.0.1:{PORT}]")
    finally:
        if runner.poll() is None:
            for child in children(runner.pid).values():
                os.kill(child, signal.SIGKILL)
            runner.kill()
            runner.wait()


def test_purge_leaves_only_the_user(package):
    dpkg("--purge", "quellmark")
    assert not known_to_dpkg()
    # Directories such as /usr/bin are shared; the package's own two must go as well.
    assert [path for path in package if os.path.lexists(path) and not Path(path).is_dir()] == []
    assert not CONFIG.parent.exists() and not LOG_DIR.exists()
    assert not list(Path("/etc/systemd/system").rglob("quellmark.service"))
    assert not list(Path("/var/lib/systemd").rglob("quellmark.service*"))
    # Kept, so that files it owned elsewhere never pass to a later user of its id.
    assert pwd.getpwnam("quellmark")
