"""Start-up as an operator sees it: the command line, the configuration file and the
default log form on standard error, until the configured log file takes over."""

import os
import pty
import signal
import subprocess

import pytest

from conftest import BINARY, READY_LINE, free_port, log_messages, wait_for

# What follows set-up in the log of a run stopped by SIGTERM.
RUN_AND_STOP = [
    "INFO quellmark sucessfully setup. SetUp running.",
    "INFO Runing  quellmark",
    "INFO service received signal: terminated",
    "INFO Stopping Server",
    "INFO Shutting down server...",
    "INFO Server gracefully stopped",
    "INFO Exit exporter server completed",
]

# Runs that keep the built-in logging settings write under /var/log; they get a
# private, empty one instead of the machine's.
PRIVATE_VAR_LOG = ["unshare", "--user", "--map-root-user", "--mount",
                   "sh", "-c", 'mount --bind "$0" /var/log && exec "$@"']
needs_private_var_log = pytest.mark.skipif(
    subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                   capture_output=True).returncode != 0,
    reason="needs user namespaces to give the built-in log path a private /var/log")


def private_var_log(tmp_path):
    """The wrapper that runs the binary with `tmp_path`/var-log as /var/log, and where
    the built-in log file then is."""
    var_log = tmp_path / "var-log"
    var_log.mkdir()
    return [*PRIVATE_VAR_LOG, str(var_log)], var_log / "kelda-exporter" / "quellmark.log"


def test_version_line_comes_first_in_key_value_form(quellmark):
    done = quellmark(config=f"port: {free_port()}\nlogging: {{log_path: quellmark.log}}\n")
    assert done.status == 0
    assert done.log_lines[0] == 'level=info msg="quellmark version: 1.0.0\\n"'
    assert "\x1b[" not in done.stderr


def test_version_line_on_a_terminal_is_coloured_and_padded(tmp_path):
    config = tmp_path / "quellmark.yaml"
    log = tmp_path / "quellmark.log"
    config.write_text(f"port: {free_port()}\nlogging: {{log_path: {log}}}\n")
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(str(BINARY), [str(BINARY), f"--config={config}"])
    output = b""
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
        # Standard error ends where the log file takes over; stop once it serves.
        if b"CommonConfig file loaded" in output:
            break
    while READY_LINE not in (log.read_text() if log.exists() else ""):
        pass
    os.kill(pid, signal.SIGTERM)
    _, status = os.waitpid(pid, 0)
    assert os.WEXITSTATUS(status) == 0
    first = output.decode().splitlines()[0]
    assert first == "\x1b[36mINFO\x1b[0m " + "quellmark version: 1.0.0".ljust(44) + " "


def test_quoted_port_is_a_type_error_and_the_rest_of_the_file_applies(quellmark, tmp_path):
    port = free_port()
    done = quellmark(config=f"address: 127.0.0.1\nport: '{port}'\nscrape_uri: x\n"
                            "logging: {log_path: quellmark.log}\n")
    error = f"yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `{port}` into int"
    escaped = error.replace("\n", "\\n")
    assert done.log_lines[1:] == [
        f'level=error msg="Failed to parse config file: {escaped}"',
        'level=info msg="Use default config"',
    ]
    # The address and the log path apply; the port stays the built-in one. The error's
    # lines are one log line, as every error's are.
    assert log_messages(tmp_path / "quellmark.log")[:4] == [
        "INFO Server is running on 127.0.0.1:9219",
        f"ERROR Failed to unpack config: {escaped}",
        "INFO Use default config",
        "INFO Using command-line parameters to override configuration parameters",
    ]


@needs_private_var_log
def test_missing_file_keeps_the_defaults(quellmark, tmp_path):
    missing = tmp_path / "absent.yaml"
    wrapper, log = private_var_log(tmp_path)
    done = quellmark(f"--config={missing}", wrapper=wrapper)
    assert done.log_lines[1:] == [
        f'level=error msg="Failed to read config file: open {missing}: No such file or directory"',
        'level=info msg="Use default config"',
    ]
    assert log_messages(log)[:3] == [
        "INFO Server is running on 127.0.0.1:9219",
        f"ERROR {missing} file not found",
        "INFO Using command-line parameters to override configuration parameters",
    ]
    assert done.stdout.startswith("Listening and serving quellmark on [http://127.0.0.1:9219]\n")


@needs_private_var_log
def test_empty_file_loads_and_settings_fail_with_eof(quellmark, tmp_path):
    wrapper, log = private_var_log(tmp_path)
    done = quellmark(config="", wrapper=wrapper)
    assert done.log_lines[1:] == [
        f'level=info msg="Loaded config file from: {tmp_path / "quellmark.yaml"}"',
        'level=info msg="CommonConfig file loaded"',
    ]
    assert log_messages(log)[:4] == [
        "INFO Server is running on 127.0.0.1:9219",
        "ERROR Failed to unpack config: EOF",
        "INFO Use default config",
        "INFO Using command-line parameters to override configuration parameters",
    ]


def test_sigterm_and_sigint_stop_in_order(service):
    for signal_number, name in [(signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")]:
        running = service({})
        done = running.stop(signal_number)
        assert done.status == 0
        expected = [line.replace("terminated", name) for line in RUN_AND_STOP]
        assert running.log[-len(expected) - 2:] == [
            "INFO Using command-line parameters to override configuration parameters",
            "INFO No SSL targets configured, skipping metrics collection", *expected]
        assert done.stdout == (f"Listening and serving quellmark on [http://127.0.0.1:{running.port}]\n"
                               "Shutting down server...")


SIGNALS_AT_THE_START_LINE = [
    ("SIGTERM", "", signal.SIGTERM),
    ("SIGINT", "", signal.SIGINT),
    ("per-target SIGTERM", "per_target: true\n", signal.SIGTERM),
    ("per-target SIGHUP", "per_target: true\n", signal.SIGHUP),
]


@pytest.mark.parametrize("mode, signal_number", [case[1:] for case in SIGNALS_AT_THE_START_LINE],
                         ids=[case[0] for case in SIGNALS_AT_THE_START_LINE])
def test_a_signal_the_moment_the_start_line_appears_is_handled(tmp_path, mode, signal_number):
    # A supervisor may act on "Listening and serving" at once; the handlers were
    # subscribed only later, so the signal's default effect ended the process.
    log = tmp_path / "quellmark.log"
    config = tmp_path / "quellmark.yaml"
    config.write_text(f"address: 127.0.0.1\nport: {free_port()}\nlogging: {{log_path: {log}}}\n"
                      + mode)
    for attempt in range(5):
        log.unlink(missing_ok=True)
        process = subprocess.Popen([str(BINARY), f"--config={config}"], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            first = process.stdout.readline()
            process.send_signal(signal_number)
            assert first.startswith(b"Listening and serving quellmark on [http://127.0.0.1:")
            if signal_number == signal.SIGHUP:
                assert wait_for(lambda: "INFO service received signal: hangup, sweeping the targets "
                                "of the file" in log_messages(log)), attempt
                assert process.poll() is None, attempt
                process.send_signal(signal.SIGTERM)
            rest = process.stdout.read()
            assert (process.wait(timeout=10), rest) == (0, b"Shutting down server..."), attempt
            assert log_messages(log)[-1] == "INFO Exit exporter server completed", attempt
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()


def test_help_goes_to_standard_error_even_with_a_bad_value(quellmark):
    done = quellmark("--rate_limit_interval=10", "--help", env={"COLUMNS": "100"})
    assert done.status == 0
    assert done.stdout == ""
    version_line, help_screen = done.stderr.split("\n", 1)
    assert version_line.startswith("level=info")
    assert help_screen.startswith("usage: quellmark [<flags>]\n\nFlags:\n")
    assert '--config="/etc/kelda-exporter/quellmark.yaml"' in help_screen


def test_command_line_errors(quellmark):
    cases = [
        (["--conf=/tmp/a.yaml"], "unknown long flag '--conf'"),
        (["-x"], "unknown short flag '-x'"),
        (["-c"], "expected argument for flag '-c'"),
        (["--insecure=false"], "unexpected false"),
        (["-c", "a", "--config", "b"], "flag 'config' cannot be repeated"),
        (["--rate_limit_interval=10"], 'missing unit in duration "10"'),
    ]
    for args, reason in cases:
        done = quellmark(*args)
        assert done.status == 1, args
        assert done.stderr.endswith(f"quellmark: error: {reason}, try --help\n"), args
        assert done.stdout == "", args


def test_manual_page_renders():
    page = subprocess.run([str(BINARY), "--help-man"], capture_output=True, check=True).stdout
    rendered = subprocess.run(["man", "-l", "-"], input=page, capture_output=True,
                              env={**os.environ, "MANWIDTH": "80", "MAN_KEEP_FORMATTING": "0"})
    assert rendered.returncode == 0
    assert b"quellmark" in rendered.stdout
    assert rendered.stderr == b""


def test_bash_completion_script_completes_option_names():
    script = f"""
source <("{BINARY}" --completion-script-bash)
COMP_WORDS=("{BINARY}" --use_ratelimit --rate)
COMP_CWORD=2
_quellmark_complete
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.split() == ["--rate_limit_interval", "--rate_limit_size"]


def test_arguments_file_expands_in_place(quellmark, tmp_path):
    (tmp_path / "args").write_text("# options for the test\n--rate_limit_size\n2.9\n--bogus\n")
    done = quellmark("@args")
    assert done.status == 1
    assert done.stderr.endswith("quellmark: error: unknown long flag '--bogus', try --help\n")
