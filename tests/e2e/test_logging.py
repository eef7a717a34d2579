"""The configured log file: where set-up hands the log over from standard error, the
line form an operator reads there, and a logging section that cannot be used."""

import re

LINE = re.compile(r"\[(?P<level>[A-Z]+)\] "
                  r"(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))  "
                  r"\[(?P<file>[^\]]+):(?P<line>[1-9]\d*)\]:  (?P<message>.*)")


def test_unknown_level_is_reported_by_the_first_lines_of_the_log_file(service, tmp_path):
    log = tmp_path / "logs" / "quellmark" / "quellmark.log"
    running = service({"logging": f"{{level: warning, log_path: {log}}}"})
    assert running.stop().status == 0

    entries = [LINE.fullmatch(line) for line in log.read_text().splitlines()]
    assert all(entries), log.read_text()
    assert [(e["level"], e["message"]) for e in entries] == [
        ("WARNING", "unknown log level: warning, use default level: warn"),
        ("WARNING", "support level is [debug,info,warn]"),
    ]
    assert entries[0]["file"].endswith("/src/log/logger.cpp")
    # Standard error stops where the log file takes over.
    assert running.stderr.splitlines() == [
        'level=info msg="quellmark version: 1.0.0\\n"',
        f'level=info msg="Loaded config file from: {tmp_path / "quellmark.yaml"}"',
        'level=info msg="CommonConfig file loaded"',
    ]


def test_restarts_rotate_the_file_and_keep_four_backups(service, tmp_path):
    # Every run appends its start and stop lines (about 1.3 KB) to the file it finds.
    log = tmp_path / "quellmark.log"
    for _ in range(8):
        running = service({"logging": f"{{log_path: {log}, max_size: 1KB}}"})
        assert running.stop().status == 0
    backups = sorted(path.name for path in tmp_path.glob("quellmark.log.*"))
    assert backups == ["quellmark.log.1", "quellmark.log.2", "quellmark.log.3", "quellmark.log.4"]
    for path in [log, *tmp_path.glob("quellmark.log.*")]:
        # A file is rotated before the first line that finds it over the limit.
        assert len(path.read_bytes()) < 1000 + 400, path
        assert LINE.match(path.read_text()), path


def test_unreadable_max_size_fails_set_up_before_anything_is_created(quellmark, tmp_path):
    done = quellmark(config="logging:\n  max_size: ten\n  log_path: logs/quellmark.log\n")
    error = 'invalid number "" in size "ten"'
    quoted = error.replace('"', '\\"')
    assert done.status == 1
    assert done.stdout == ""
    assert done.log_lines[1:] == [
        f'level=info msg="Loaded config file from: {tmp_path / "quellmark.yaml"}"',
        'level=info msg="CommonConfig file loaded"',
        f'level=error msg="Parsing log size failed: {quoted}"',
        f'level=error msg="SetUp error: {quoted}"',
        f'level=error msg="SetUp error: {quoted}"',
        error,
    ]
    assert not (tmp_path / "logs").exists()
