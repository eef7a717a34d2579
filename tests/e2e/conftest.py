"""Shared fixtures: the built binary, run in its own temporary directory."""

import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

BINARY = Path(os.environ.get("QUELLMARK_BINARY", Path(__file__).resolve().parents[2] / "build" / "quellmark"))


@dataclass
class Completed:
    status: int
    stdout: str
    stderr: str

    @property
    def log_lines(self):
        return self.stderr.splitlines()


@pytest.fixture
def quellmark(tmp_path):
    """Runs the binary to completion with the given arguments; `config` text, when
    given, is written to a file that --config names; `wrapper`, when given, is the
    command that runs the binary."""

    def run(*args, config=None, env=None, timeout=20, wrapper=()):
        argv = [*wrapper, str(BINARY)]
        if config is not None:
            path = tmp_path / "quellmark.yaml"
            path.write_text(config)
            argv.append(f"--config={path}")
        argv.extend(args)
        environment = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
        environment.update(env or {})
        done = subprocess.run(argv, cwd=tmp_path, env=environment, capture_output=True,
                              text=True, timeout=timeout)
        return Completed(done.returncode, done.stdout, done.stderr)

    return run


# The prefix of a line in the log file: level label, timestamp, position of the call.
LOG_LINE_PREFIX = re.compile(r"^\[([A-Z]+)\] \S+  \[[^\]\n]+:\d+\]:  ", re.MULTILINE)


def log_messages(path):
    """The log file's lines with each prefix cut to its level label: "INFO message".
    A message that spans lines keeps its further lines as they are."""
    return LOG_LINE_PREFIX.sub(r"\1 ", path.read_text()).splitlines()
