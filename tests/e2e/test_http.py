"""The HTTP frame as a client sees it: routing rules, limits, persistent connections,
and how listener failures and shutdown show in the log and the exit status."""

import gzip
import http.client
import resource
import signal
import socket
import time

import pytest

from conftest import free_port, raw_exchange, settled_descriptors, wait_for


def request(port, method, path, headers=None, connection=None):
    connection = connection or http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request(method, path, headers=headers or {})
    response = connection.getresponse()
    return response, response.read()


def test_unclean_paths_and_subtree_paths_redirect_with_the_query_kept(service):
    running = service({"metrics_path": "/stats/"})
    cases = [
        ("GET", "//healthz", "/healthz"),
        ("POST", "/a/../healthz?x=1&y", "/healthz?x=1&y"),
        ("GET", "/./favicon.ico", "/favicon.ico"),
        ("GET", "/stats", "/stats/"),
        ("GET", "//stats?q", "/stats/?q"),
        ("GET", "/stats/a/..", "/stats/"),
        ("GET", "/x%20y/../a%3Fb", "/a%3Fb"),
    ]
    for method, path, location in cases:
        response, _ = request(running.port, method, path)
        assert (response.status, response.getheader("Location")) == (301, location), path


def test_paths_without_a_route_of_their_own_are_not_found(service):
    running = service({})
    for path in ["/index.html", "/metrics/", "/metrics/x", "/healthz/", "/favicon.ico/"]:
        response, body = request(running.port, "GET", path)
        assert response.status == 404, path
        assert body == b"404 page not found\n"
        assert response.getheader("Content-Type") == "text/plain; charset=utf-8"
        assert response.getheader("X-Content-Type-Options") == "nosniff"


def test_malformed_request_targets_are_refused(service):
    running = service({})
    for target in [b"/a%zz", b"/a%4", b"nonsense"]:
        reply = raw_exchange(running.port, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), target
    assert raw_exchange(running.port, b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").startswith(b"HTTP/1.1 200 OK\r\n")


SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"


# A body whose length a proxy in front and the exporter could read two ways: the
# exporter would have answered what the body holds as a second request (a 404 after
# the 200), which the proxy had passed on as this request's body.
@pytest.mark.parametrize("version, coding", [
    (b"1.1", b"xchunked"),
    (b"1.1", b"chunked, identity"),
    (b"1.1", b"gzip"),
    (b"1.1", b"identity"),
    (b"1.0", b"chunked"),
])
def test_a_transfer_encoding_that_could_smuggle_a_request_is_refused_and_closes(service, version,
                                                                                   coding):
    running = service({})
    reply = raw_exchange(running.port, b"POST /healthz HTTP/" + version + b"\r\nHost: x\r\n"
                         b"Transfer-Encoding: " + coding + b"\r\n\r\n" + SMUGGLED)
    # The connection is closed after the one answer.
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply
    assert reply.count(b"HTTP/1.") == 1, reply
    assert b"Connection: close\r\n" in reply


def test_a_chunked_body_is_read_as_one_and_the_connection_goes_on(service):
    running = service({})
    chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(SMUGGLED), SMUGGLED)
    reply = raw_exchange(running.port,
                         b"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n"
                         b"\r\n" + chunked +
                         b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert reply.count(b"HTTP/1.1 200 OK\r\n") == 2, reply
    assert b"404" not in reply


def test_headers_beyond_the_limit_get_431_and_just_below_it_are_served(service):
    running = service({})
    base = b"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    padding = 1048576 + 4096 - len(base) - len(b"X-Pad: \r\n\r\n")
    fitting = base + b"X-Pad: " + b"a" * (padding - 64) + b"\r\n\r\n"
    assert raw_exchange(running.port, fitting).startswith(b"HTTP/1.1 404 Not Found")
    oversized = base + b"X-Pad: " + b"a" * (padding + 64) + b"\r\n\r\n"
    reply = raw_exchange(running.port, oversized)
    assert reply.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n")
    assert reply.endswith(b"\r\n\r\n431 Request Header Fields Too Large")


def test_one_connection_carries_many_requests_including_bodies(service):
    running = service({})
    connection = http.client.HTTPConnection("127.0.0.1", running.port, timeout=10)
    first, _ = request(running.port, "GET", "/nothing", connection=connection)
    connection.request("POST", "/nothing?q", body=b"x" * 100000)
    second = connection.getresponse()
    second.read()
    third, _ = request(running.port, "HEAD", "/nothing", connection=connection)
    assert [first.status, second.status, third.status] == [404, 404, 404]
    assert third.getheader("Content-Length") == "19"
    # Pipelined requests are answered in order on one connection.
    reply = raw_exchange(running.port, b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                       b"GET //b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert reply.count(b"HTTP/1.1 404 Not Found\r\n") == 1
    assert reply.count(b"HTTP/1.1 301 Moved Permanently\r\n") == 1
    assert reply.index(b"404 Not Found") < reply.index(b"301 Moved")


def test_address_in_use_fails_the_run_and_still_stops_in_order(service):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        running = service({}, port=port, wait=False)
        status = running.process.wait(timeout=10)
    done = running.stop()
    error = f"listen tcp 127.0.0.1:{port}: bind: Address already in use"
    assert status == 1
    assert running.log[-9:] == [
        "INFO quellmark sucessfully setup. SetUp running.",
        "INFO Runing  quellmark",
        f"ERROR ListenAndServe Error: {error}",
        "",
        f"ERROR Run error: {error}",
        "INFO Stopping Server",
        "INFO Shutting down server...",
        "INFO Server gracefully stopped",
        "INFO Exit exporter server completed",
    ]
    assert done.log_lines[-1] == error


def test_unusable_addresses_and_metrics_paths_end_the_process_with_status_1(service):
    port = free_port()
    cases = [
        ({"address": "::1"}, f"listen tcp: address ::1:{port}: too many colons in address"),
        ({"metrics_path": "/healthz"}, 'metrics path "/healthz" is taken by a built-in route'),
        ({"metrics_path": "stats"}, 'metrics path "stats" must begin with "/"'),
        ({"metrics_path": "''"}, 'metrics path "" must begin with "/"'),
    ]
    for config, error in cases:
        running = service(config, port=port, wait=False)
        done = running.stop() if running.process.wait(timeout=10) is not None else None
        assert done.status == 1, config
        assert done.log_lines[-1] == error, config


def test_empty_address_listens_on_every_interface(service):
    running = service({"address": "''"})
    response, _ = request(running.port, "GET", "/x")
    assert response.status == 404
    assert f"on [http://:{running.port}]" in running.stdout


def test_a_request_in_progress_delays_shutdown_for_one_second_at_most(service):
    running = service({})
    with socket.create_connection(("127.0.0.1", running.port)) as stalled:
        stalled.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")  # headers never end
        time.sleep(0.2)
        started = time.monotonic()
        running.process.send_signal(signal.SIGTERM)
        # A second signal during shutdown changes nothing.
        assert wait_for(lambda: running.logged("Stopping Server"), timeout=5)
        running.process.send_signal(signal.SIGINT)
        done = running.stop()
        elapsed = time.monotonic() - started
    assert done.status == 0
    assert "WARNING Server shutdown timed out" in running.log
    assert running.log[-1] == "INFO Exit exporter server completed"
    assert 0.9 < elapsed < 5


def test_idle_connections_do_not_delay_shutdown(service):
    running = service({})
    idle = http.client.HTTPConnection("127.0.0.1", running.port, timeout=10)
    request(running.port, "GET", "/x", connection=idle)
    done = running.stop()
    assert done.status == 0
    assert "INFO Server gracefully stopped" in running.log


def test_health_landing_page_and_icon(service):
    running = service({"metrics_path": "/stats"})
    for method, path in [("GET", "/healthz"), ("POST", "/healthz?verbose=1")]:
        response, body = request(running.port, method, path)
        assert (response.status, response.getheader("Content-Type")) == (200, "application/json")
        assert body == b'{"status":"ok","message":"quellmark is running normally."}\n'

    response, page = request(running.port, "GET", "/")
    assert (response.status, response.getheader("Content-Type")) == (200, "text/html; charset=UTF-8")
    page = page.decode()
    assert page.index('<a href="/stats">Metrics</a>') < page.index('<a href="/healthz">Health Check</a>')
    assert "Version: 1.0.0" in page

    response, icon = request(running.port, "GET", "/favicon.ico")
    assert (response.status, response.getheader("Content-Type"), len(icon)) == (200, "image/x-icon", 4286)


def test_metrics_endpoint_negotiates_format_and_compression(service):
    running = service({})
    text = "text/plain; version=0.0.4; charset=utf-8; escaping="
    protobuf = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding="
    cases = [
        ({}, text + "underscores", None),
        ({"Accept": "text/plain;version=1.0.0;escaping=allow-utf-8"}, text + "allow-utf-8", None),
        ({"Accept": "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                    "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3"},
         protobuf + "delimited; escaping=underscores", None),
        ({"Accept-Encoding": "gzip"}, text + "underscores", "gzip"),
        ({"Accept-Encoding": "gzip, identity"}, text + "underscores", None),
        ({"Accept-Encoding": "*"}, text + "underscores", None),
        ({"Accept-Encoding": "gzip;q=0"}, text + "underscores", None),
        ({"Accept-Encoding": "br"}, text + "underscores", None),
    ]
    for headers, content_type, encoding in cases:
        response, body = request(running.port, "GET", "/metrics", headers)
        assert response.status == 200, headers
        assert response.getheader("Content-Type") == content_type, headers
        assert response.getheader("Content-Encoding") == encoding, headers
        if encoding == "gzip":
            body = gzip.decompress(body)
        assert b"ssl_probe_success" in body, headers


def test_running_out_of_descriptors_pauses_accepting_and_serving_resumes(service):
    # With 48 descriptors beyond those it holds at rest (as 64 in all left an exporter
    # of two loops), the connections below exhaust them; the listener must wait for
    # descriptors to come back instead of failing.
    running = service({})
    limit = settled_descriptors(running.process.pid) + 48
    resource.prlimit(running.process.pid, resource.RLIMIT_NOFILE, (limit, limit))
    clients = []
    try:
        for _ in range(80):
            clients.append(socket.create_connection(("127.0.0.1", running.port), timeout=10))
        assert wait_for(lambda: any(line.startswith("WARNING Accept error: Too many open files")
                                    for line in running.log), timeout=10)
    finally:
        for client in clients:
            client.close()
    response, _ = request(running.port, "GET", "/healthz")
    assert response.status == 200
    assert running.stop().status == 0
