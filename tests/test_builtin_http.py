"""Records of outbound HTTP calls made with urllib.request and http.client."""

import http.client
import http.server
import threading
import urllib.error
import urllib.request

import pytest
from conftest import all_records, decode, recording_config
from pemu import middleware
from pemu.profiler import Profiler

SECRETS = ("pw-secret", "tok-secret", "key-secret")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keeps connections open between requests

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        status = 404 if "/missing" in self.path else 200
        body = b"found" if status == 200 else b"no"
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = _answer

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def server():
    # Started before any recording: its thread is never hooked.
    httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield httpd.server_address[1]
    httpd.shutdown()
    httpd.server_close()
    thread.join()


def recorded(fn, tmp_path):
    """Runs fn() under a profiler; returns (the trace's bytes, its HTTP records)."""
    profiler = Profiler(config=recording_config(), db_path=tmp_path / "t.sqlite3")
    profiler.start()
    try:
        fn()
    finally:
        profiler.stop()
    data = profiler.build_trace()
    records = [r for r in all_records(decode(data)) if r["type"].startswith("http_")]
    return data, records


def urlopen(url, **kwargs):
    def run():
        try:
            with urllib.request.urlopen(urllib.request.Request(url, **kwargs), timeout=10) as r:
                r.read()
        except urllib.error.HTTPError as error:
            error.close()
        except urllib.error.URLError:
            pass  # checked by the test through the records

    return run


def absolute_url_with_credentials(port):
    def run():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        url = f"http://user:pw-secret@127.0.0.1:{port}/ok/login?password=pw-secret&next=%2Fhome"
        conn.request("POST", url, body=b"x")
        conn.getresponse().read()
        conn.close()

    return run


@pytest.mark.parametrize(
    ("make_call", "method", "url", "status"),
    [
        (
            lambda port: urlopen(f"http://127.0.0.1:{port}/ok/items?page=2&token=tok-secret"),
            "GET",
            "http://127.0.0.1:{port}/ok/items?page=2&token=[redacted]",
            200,
        ),
        (
            lambda port: urlopen(
                f"http://127.0.0.1:{port}/ok/?api_key=key-secret", data=b"a=1", method="PUT"
            ),
            "PUT",
            "http://127.0.0.1:{port}/ok/?api_key=[redacted]",
            200,
        ),
        (
            lambda port: urlopen(f"http://127.0.0.1:{port}/missing"),
            "GET",
            "http://127.0.0.1:{port}/missing",
            404,
        ),
        (
            absolute_url_with_credentials,
            "POST",
            "http://127.0.0.1:{port}/ok/login?password=[redacted]&next=%2Fhome",
            200,
        ),
    ],
    ids=["urllib-get", "urllib-put", "not-found", "credentials-in-url"],
)
def test_request_and_response_records(server, tmp_path, make_call, method, url, status):
    data, records = recorded(make_call(server), tmp_path)
    request, response = records
    expected_url = url.format(port=server)
    assert request["type"] == "http_request"
    assert (request["method"], request["url"]) == (method, expected_url)
    assert (request["host"], request["port"]) == ("127.0.0.1", server)
    assert response["type"] == "http_response"
    assert (response["status"], response["method"], response["url"]) == (
        status,
        method,
        expected_url,
    )
    assert response["duration_ms"] >= 0
    for secret in SECRETS:
        assert secret.encode() not in data


def test_failed_request_keeps_credentials_out(server, tmp_path, monkeypatch):
    # urllib takes "user:pw@host" for the host name and fails to connect (here
    # before any name look-up).
    def refuse(self):
        raise ConnectionRefusedError("refused")

    monkeypatch.setattr(http.client.HTTPConnection, "connect", refuse)
    url = f"http://user:pw-secret@127.0.0.1:{server}/ok?x=1"
    data, records = recorded(urlopen(url), tmp_path)
    (request,) = records
    assert request["type"] == "http_request"
    assert request["url"] == f"http://127.0.0.1:{server}/ok?x=1"
    assert request["host"] == "127.0.0.1"
    assert b"pw-secret" not in data


def test_requests_on_one_connection_pair_up(server, tmp_path):
    def two_requests():
        conn = http.client.HTTPConnection("127.0.0.1", server, timeout=10)
        for path in ("/ok/first", "/missing/second"):
            conn.request("GET", path)
            conn.getresponse().read()
        conn.close()

    _, records = recorded(two_requests, tmp_path)
    assert [(r["type"], r.get("status"), r["url"]) for r in records] == [
        ("http_request", None, f"http://127.0.0.1:{server}/ok/first"),
        ("http_response", 200, f"http://127.0.0.1:{server}/ok/first"),
        ("http_request", None, f"http://127.0.0.1:{server}/missing/second"),
        ("http_response", 404, f"http://127.0.0.1:{server}/missing/second"),
    ]


@pytest.mark.parametrize(
    ("url", "cleaned"),
    [
        ("https://u:p@example.test:8443/a?b=1#frag", "https://example.test:8443/a?b=1"),
        (
            "http://h/x?Token=1&page=2&X-Api-Key=3",
            "http://h/x?Token=[redacted]&page=2&X-Api-Key=[redacted]",
        ),
        ("http://h/x?access%5Ftoken=1", "http://h/x?access%5Ftoken=[redacted]"),
        (
            "http://h/s3?X-Amz-Credential=c&X-Amz-Signature=s&key=k&pwd=p&id=1",
            # A bare "key" is left: it names dict keys in every program's locals.
            "http://h/s3?X-Amz-Credential=[redacted]&X-Amz-Signature=[redacted]&key=k"
            "&pwd=[redacted]&id=1",
        ),
        ("http://h/x?flag&q=a+b", "http://h/x?flag&q=a+b"),
        ("http://u:p@[::1/x?token=1", "[::1/x"),
    ],
)
def test_clean_url(url, cleaned):
    assert middleware.clean_url(url) == cleaned


def test_redaction_follows_the_profiler_config():
    context = middleware.redaction_context({"redact": False})
    assert middleware.clean_url("http://u:p@h/?token=1", context) == "http://h/?token=1"
    context = middleware.redaction_context({"secret_keys": ["Page"]})
    assert middleware.redact_query("page=2&q=1", context) == "page=[redacted]&q=1"
