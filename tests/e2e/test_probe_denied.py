"""`ssl.probe_denied_addresses`: the addresses that no probe dials, whichever name or
proxy led to them. The tests that need a name with both loopback addresses run the
exporter in the mount namespace of test_probe_addresses, whose /etc/hosts maps
`localhost` to 127.0.0.1 and ::1."""

import urllib.parse

import pytest

from conftest import wait_for
from test_exporter_probes import pki, silent  # noqa: F401
from test_http import request
from test_per_target import of, parse_text, scrape
from test_probe_addresses import (can_bind_hosts, exporter, has_ipv6_loopback,  # noqa: F401
                                  hosts, servers)
from test_probe_https import proxies  # noqa: F401

# As test_probe_addresses needs them.
both_loopbacks = pytest.mark.skipif(not (has_ipv6_loopback() and can_bind_hosts()),
                                    reason="no ::1, or no mount namespace for a hosts file")


def one_denied(samples, allowed, denied, **labels):
    """Whether the probe of `allowed` succeeded and that of `denied` failed at resolve
    because its address is denied."""
    return (of(samples, "ssl_probe_success", address=allowed, **labels) == [1]
            and of(samples, "ssl_probe_failure_info", address=allowed, **labels) == []
            and of(samples, "ssl_probe_success", address=denied, **labels) == [0]
            and of(samples, "ssl_probe_failure_info", address=denied, stage="resolve",
                   reason="address not allowed", **labels) == [1])


def probe(running, module, target, debug=False):
    query = urllib.parse.urlencode({"module": module, "target": target,
                                    **({"debug": "true"} if debug else {})})
    response, body = request(running.port, "GET", f"/probe?{query}")
    return response.status, body.decode()


def test_a_target_whose_every_address_is_denied_is_refused_before_any_connection(
        service, silent):
    quiet = silent()
    port = quiet.port
    running = service({"ssl": f"""
  probe_denied_addresses: [127.0.0.8/29, 127.0.0.1/32, '::1', 127.0.0.5]
  targets:
    - {{url: "localhost:{port}", module: tcp}}
  modules:
    tcp: {{prober: tcp, timeout: 2s}}
    https: {{prober: https, timeout: 2s, tls_config: {{server_name: localhost}}}}
"""})
    # Through the name, as an address, as an IPv4-mapped IPv6 address, and behind a
    # user and password, which never reach the log.
    for module, target in [("tcp", f"localhost:{port}"), ("tcp", f"127.0.0.1:{port}"),
                           ("tcp", f"[::ffff:127.0.0.1]:{port}"),
                           ("https", f"user:secret@localhost:{port}/x")]:
        assert probe(running, module, target) == (403, "Target not allowed\n"), target
    assert running.logged(f'Probe address not allowed: 127.0.0.1 of "localhost:{port}" is in '
                          "probe_denied_addresses")
    assert running.logged("Probe address not allowed: ::ffff:127.0.0.1 of "
                          f'"[::ffff:127.0.0.1]:{port}" is in probe_denied_addresses')
    # The classic sweep is bound by the list too.
    assert wait_for(lambda: running.logged(
        f"Error probing localhost:{port}: dial tcp localhost:{port}: address 127.0.0.1 not allowed"))
    # The prefix's edge: 127.0.0.2 is outside 127.0.0.1/32, so it is dialled and refused.
    assert probe(running, "tcp", f"127.0.0.2:{port}") == (200, "")
    assert running.logged(f"Probe error: dial tcp 127.0.0.2:{port}: Connection refused")
    assert quiet.accepted == []
    assert "secret" not in running.log_path.read_text()


def test_entries_that_are_no_address_or_range_fail_the_file(service):
    running = service({"per_target": "true", "ssl": """
  probe_denied_addresses:
    - 127.0.0.0/8
    - 127.0.0.0/33
    - metadata.internal
  targets:
    - {url: "localhost:1", module: tcp}
  modules:
    tcp: {prober: tcp}
"""})
    assert probe(running, "tcp", "localhost:1") == (500, "Internal server error\n")
    error = ("yaml: unmarshal errors:\n"
             '  line 8: probe_denied_addresses: "127.0.0.0/33": invalid prefix length "33"\n'
             '  line 9: probe_denied_addresses: "metadata.internal": not an IP address or CIDR range')
    assert running.logged(f"Failed to load configuration: {error}".replace("\n", "\\n"))
    # The sweeps probe nothing with a list that denies less than it was written to.
    assert of(scrape(running.port), "ssl_probe_success") == []


@both_loopbacks
def test_resolve_all_fails_the_denied_family_at_resolve_and_probes_the_other(
        exporter, servers, silent):
    # localhost is 127.0.0.1, where nothing may answer, and ::1, a TLS server.
    quiet = silent()
    servers("::1", port=quiet.port)
    target = f"localhost:{quiet.port}"
    running = exporter(f"""
  probe_denied_addresses: [127.0.0.0/8]
  targets:
    - {{name: Both, url: "{target}", module: all}}
  modules:
    all: {{prober: tcp, resolve_all: true}}
    four_first: {{prober: tcp, preferred_ip_protocol: ip4}}
""")
    pair = {"target": target, "module": "all", "name": "Both"}
    assert wait_for(lambda: len(of(scrape(running.port), "ssl_probe_success", **pair)) == 2)
    assert one_denied(scrape(running.port), "::1", "127.0.0.1", **pair)
    # /probe answers with both, since one address was allowed.
    status, body = probe(running, "all", target)
    assert status == 200 and one_denied(parse_text(body), "::1", "127.0.0.1")
    # Without resolve_all the denied address is left out and the next one dialled.
    status, story = probe(running, "four_first", target, debug=True)
    assert status == 200 and "address 127.0.0.1 not allowed" in story
    assert f"connecting to [::1]:{quiet.port}" in story and "connecting to 127.0.0.1" not in story
    assert "ssl_probe_success 1" in story
    # A target whose one address is denied is refused, with or without resolve_all.
    assert probe(running, "all", quiet.target) == (403, "Target not allowed\n")
    assert probe(running, "four_first", quiet.target) == (403, "Target not allowed\n")
    assert running.logged(f'Probe address not allowed: 127.0.0.1 of "{target}" is in '
                          "probe_denied_addresses")
    assert quiet.accepted == []


@both_loopbacks
def test_the_proxys_address_and_the_addresses_the_exporter_resolves_are_checked(
        exporter, servers, proxies):
    v4, v6 = servers("127.0.0.1", "::1")
    relay = proxies("http")
    target = f"localhost:{v4.port}"
    running = exporter(f"""
  probe_denied_addresses: ['::1']
  modules:
    denied_proxy: {{prober: https, https: {{proxy_url: {{scheme: http, host: "localhost:{relay.port}"}}}},
                   preferred_ip_protocol: ip6, ip_protocol_fallback: false}}
    proxied: {{prober: https, resolve_all: true,
              https: {{proxy_url: {{scheme: http, host: "127.0.0.1:{relay.port}"}}}}}}
""")
    # The proxy's own name leads only to a denied address: nothing is dialled.
    assert probe(running, "denied_proxy", target) == (403, "Target not allowed\n")
    assert relay.sent == []
    assert running.logged(f'Probe address not allowed: ::1 of "localhost:{relay.port}" is in '
                          "probe_denied_addresses")
    # With resolve_all the exporter resolves the target and asks the proxy for each
    # address: the denied one is never asked for.
    status, body = probe(running, "proxied", target)
    assert status == 200 and one_denied(parse_text(body), "127.0.0.1", "::1")
    assert wait_for(lambda: len(relay.sent) == 1 and bytes(relay.sent[0]).startswith(b"CONNECT"))
    assert bytes(relay.sent[0]).startswith(f"CONNECT 127.0.0.1:{v4.port} HTTP/1.1".encode())
    # An address as the target is known without resolving it: refused before the proxy.
    assert probe(running, "proxied", f"[::1]:{v6.port}") == (403, "Target not allowed\n")
    assert len(relay.sent) == 1
