"""The request rate limiter as a client sees it: a bucket of tokens shared by every
route, the 429 answer once it is empty, and the options that leave it off."""

import http.client

import pytest

from conftest import wait_for
from test_http import request


def test_an_empty_bucket_answers_every_route_with_429_and_no_handler_runs(service):
    running = service({}, "--use_ratelimit", "--rate_limit_size=3", "--rate_limit_interval=1h")
    served = [request(running.port, "GET", path)[0].status for path in ["/healthz", "/", "/nothing"]]
    assert served == [200, 200, 404]

    # One persistent connection: a limited request does not end it.
    connection = http.client.HTTPConnection("127.0.0.1", running.port, timeout=10)
    for method, path in [("GET", "/healthz"), ("POST", "/metrics?x"), ("GET", "/favicon.ico"),
                         ("GET", "//healthz"), ("GET", "/nothing")]:
        response, body = request(running.port, method, path, connection=connection)
        assert (response.status, body) == (429, b"rate limited"), path
        assert response.getheader("Content-Type") == "text/html", path
    response, body = request(running.port, "HEAD", "/", connection=connection)
    assert (response.status, response.getheader("Content-Length"), body) == (429, "12", b"")


def test_the_bucket_refills_while_serving(service):
    running = service({}, "--use_ratelimit", "--rate_limit_size=1", "--rate_limit_interval=300ms")

    def status():
        return request(running.port, "GET", "/healthz")[0].status

    assert wait_for(lambda: status() == 429, timeout=5)
    assert wait_for(lambda: status() == 200, timeout=5)


@pytest.mark.parametrize("args, error", [
    (["--use_ratelimit", "--rate_limit_size=0"], "limit must be greater than zero"),
    (["--use_ratelimit", "--rate_limit_interval=0s"], "invalid limit"),
    (["--use_ratelimit", "--rate_limit_size=0.9", "--rate_limit_interval=-1s"],
     "limit must be greater than zero"),
    (["--rate_limit_size=1", "--rate_limit_interval=1h"], None),
])
def test_bad_options_or_no_switch_leave_requests_unlimited(service, args, error):
    running = service({}, *args)
    statuses = {request(running.port, "GET", "/healthz")[0].status for _ in range(10)}
    assert statuses == {200}
    init_errors = [line for line in running.log if "ratelimit middleware init error" in line]
    assert init_errors == ([f"ERROR ratelimit middleware init error: {error}"] if error else [])
    assert running.stop().status == 0
