"""Start-up as an operator sees it: the command line, the configuration file and the
default log form on standard error."""

import os
import pty
import signal
import subprocess

from conftest import BINARY, READY_LINE, free_port

# What follows set-up in the log of a run stopped by SIGTERM.
RUN_AND_STOP = [
    'level=info msg="quellmark sucessfully setup. SetUp running."',
    'level=info msg="Runing  quellmark"',
    'level=info msg="service received signal: terminated"',
    'level=info msg="Stopping Server"',
    'level=info msg="Shutting down server..."',
    'level=info msg="Server gracefully stopped"',
    'level=info msg="Exit exporter server completed"',
]


def test_version_line_comes_first_in_key_value_form(quellmark):
    done = quellmark(config=f"port: {free_port()}\n")
    assert done.status == 0
    assert done.log_lines[0] == 'level=info msg="quellmark version: 1.0.0\\n"'
    assert "\x1b[" not in done.stderr


def test_version_line_on_a_terminal_is_coloured_and_padded(tmp_path):
    config = tmp_path / "quellmark.yaml"
    config.write_text(f"port: {free_port()}\n")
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
        if READY_LINE.encode() in output:
            os.kill(pid, signal.SIGTERM)
    _, status = os.waitpid(pid, 0)
    assert os.WEXITSTATUS(status) == 0
    first = output.decode().splitlines()[0]
    assert first == "\x1b[36mINFO\x1b[0m " + "quellmark version: 1.0.0".ljust(44) + " "


def test_quoted_port_is_a_type_error_and_the_rest_of_the_file_applies(quellmark):
    port = free_port()
    done = quellmark(config=f"address: 127.0.0.1\nport: '{port}'\nscrape_uri: x\n")
    error = f"yaml: unmarshal errors:\\n  line 2: cannot unmarshal !!str `{port}` into int"
    # The address applies; the port stays the built-in one.
    assert done.log_lines[1:6] == [
        f'level=error msg="Failed to parse config file: {error}"',
        'level=info msg="Use default config"',
        'level=info msg="Server is running on 127.0.0.1:9219"',
        f'level=error msg="Failed to unpack config: {error}"',
        'level=info msg="Use default config"',
    ]


def test_missing_file_keeps_the_defaults(quellmark, tmp_path):
    missing = tmp_path / "absent.yaml"
    done = quellmark(f"--config={missing}")
    assert done.log_lines[1:6] == [
        f'level=error msg="Failed to read config file: open {missing}: No such file or directory"',
        'level=info msg="Use default config"',
        'level=info msg="Server is running on 127.0.0.1:9219"',
        f'level=error msg="{missing} file not found"',
        'level=info msg="Using command-line parameters to override configuration parameters"',
    ]
    assert done.stdout.startswith("Listening and serving quellmark on [http://127.0.0.1:9219]\n")


def test_settings_fail_with_eof_on_an_empty_document_and_the_run_follows(service, tmp_path):
    # A document holding only a comment loads, but leaves the settings nothing to read.
    port = free_port()
    running = service(f"# port: {port}\n", port=port, wait=False)
    running.wait_running_or_ended()
    done = running.stop()
    assert done.status in (0, 1)  # the built-in port 9219 may be taken on this machine
    assert done.log_lines[1:6] == [
        f'level=info msg="Loaded config file from: {tmp_path / "quellmark.yaml"}"',
        'level=info msg="CommonConfig file loaded"',
        'level=info msg="Server is running on 127.0.0.1:9219"',
        'level=error msg="Failed to unpack config: EOF"',
        'level=info msg="Use default config"',
    ]


def test_sigterm_and_sigint_stop_in_order(service):
    for signal_number, name in [(signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")]:
        running = service({})
        done = running.stop(signal_number)
        assert done.status == 0
        expected = [line.replace("terminated", name) for line in RUN_AND_STOP]
        assert done.log_lines[-len(expected):] == expected
        assert done.log_lines[-len(expected) - 1] == (
            'level=info msg="Using command-line parameters to override configuration parameters"')
        assert done.stdout == (f"Listening and serving quellmark on [http://127.0.0.1:{running.port}]\n"
                               "Shutting down server...")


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
