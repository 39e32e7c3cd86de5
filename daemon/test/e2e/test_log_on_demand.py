"""get_log: the log's newest lines from the daemon's memory, exactly as its
log wrote them (so with the same redaction), the newest last, within a
bound of lines asked for and of bytes kept."""

import re

import pytest

KIB = 1024


@pytest.fixture
def ask(server, start_daemon):
    d = start_daemon(f"http://127.0.0.1:{server.port}")
    conn = server.wait_connections(1)

    def ask(command):
        return server.wait_response(server.request(command, conn=conn)).envelope["payload"]["payload"]
    ask.daemon = d
    return ask


def get_log(ask, lines):
    answer = ask({"command": "get_log", "params": {"lines": lines}})
    assert answer["status"] == "ok", answer
    return answer["response"]


def test_the_newest_lines_as_the_log_wrote_them(ask):
    for asked in (1, 3, 1000):
        text = get_log(ask, asked)
        assert text.endswith("\n")
        lines = text.splitlines()
        # The log's own lines, in its order, ending at the request for them
        # or a line or two later (another thread may log in between).
        request = f"Got command GetLog(LogLines {{ lines: {asked} }})"
        ask.daemon.wait_log(re.escape(lines[-1]) + "$")  # read from standard error by now
        log = ask.daemon.log()
        at = next(i for i, line in enumerate(log) if line.endswith(request))
        ends = [end for end in range(at + 1, min(len(log), at + 4) + 1) if log[max(0, end - len(lines)):end] == lines]
        assert ends, (lines, log[at - 3:at + 4])
        if asked == 1000:  # fewer are kept: every line since the start
            assert len(lines) < 1000 and "Starting zendrix_daemon" in lines[0] and ends[0] == len(lines)
        else:
            assert len(lines) == asked


def test_bounds_of_the_request(ask):
    cases = [  # (params, answer)
        ({"lines": 0}, {"response": "lines must be from 1 to 1000, not 0", "status": "error"}),
        ({"lines": 1001}, {"response": "lines must be from 1 to 1000, not 1001", "status": "error"}),
        ({"lines": -1}, {"error": "Invalid command"}),
        ({"lines": "5"}, {"error": "Invalid command"}),
        ({"lines": 2 ** 32}, {"error": "Invalid command"}),
        ({}, {"error": "Invalid command"}),
    ]
    for params, answer in cases:
        assert ask({"command": "get_log", "params": params}) == answer, params


def test_what_is_kept_stays_within_256_kib_and_keeps_no_secret(server, start_daemon):
    # A proxy with a password that is not used for this server: the start-up
    # line names it with the password hidden.
    start_daemon(f"http://127.0.0.1:{server.port}", ZENDRIK_PROXY="http://ops:pr0xy-s3cret@127.0.0.1:9",
                 no_proxy="127.0.0.1")
    conn = server.wait_connections(1)

    def ask(command):
        return server.wait_response(server.request(command, conn=conn)).envelope["payload"]["payload"]
    first = get_log(ask, 1000)
    assert "Starting zendrix_daemon" in first and "pr0xy-s3cret" not in first and "ops:***@" in first
    # About 400 KiB of log: requests whose text is logged up to 4 KiB each.
    for _ in range(100):
        assert ask({"command": "x" * (5 * KIB)}) == {"error": "Invalid command"}
    text = get_log(ask, 1000)
    assert 200 * KIB < len(text.encode()) <= 256 * KIB
    assert "Starting zendrix_daemon" not in text  # the oldest went first
    assert any(line.endswith("Got command GetLog(LogLines { lines: 1000 })") for line in text.splitlines()[-3:])
