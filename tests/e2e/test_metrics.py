"""The metric families as a scraper sees them."""

from test_http import request


def test_a_scrape_before_any_probe_shows_the_seven_families_that_always_have_a_sample(service):
    running = service({})
    response, body = request(running.port, "GET", "/metrics")
    assert response.status == 200
    samples = [line for line in body.decode().splitlines() if not line.startswith("#")]
    assert samples == [
        "ssl_ocsp_response_next_update 0",
        "ssl_ocsp_response_produced_at 0",
        "ssl_ocsp_response_revoked_at 0",
        "ssl_ocsp_response_stapled 0",
        "ssl_ocsp_response_status 0",
        "ssl_ocsp_response_this_update 0",
        "ssl_probe_success 0",
    ]
    assert "# HELP ssl_ocsp_response_status The status in the OCSP response 0=Good 1=Revoked 2=Unknown\n" \
           "# TYPE ssl_ocsp_response_status gauge\n" in body.decode()
