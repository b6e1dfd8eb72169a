"""Records of outbound HTTP calls made with urllib.request, http.client and requests."""

import http.client
import http.server
import ssl
import threading
import urllib.error
import urllib.request
from urllib.parse import urlsplit

import pytest
from conftest import all_records, decode, recording_config
from pemu import middleware
from pemu.profiler import Profiler

try:
    import requests
except ImportError:  # pragma: no cover - requests is in the test extra
    requests = None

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


def serve(httpd):
    # Started before any recording: its thread is never hooked.
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield httpd.server_address[1]
    httpd.shutdown()
    httpd.server_close()
    thread.join()


@pytest.fixture(scope="module")
def server():
    yield from serve(http.server.HTTPServer(("127.0.0.1", 0), Handler))


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    """(port, file of the certificate authority that signed its certificate)."""
    trustme = pytest.importorskip("trustme")
    authority = trustme.CA()
    ca_file = tmp_path_factory.mktemp("tls") / "ca.pem"
    authority.cert_pem.write_to_path(str(ca_file))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    authority.issue_cert("127.0.0.1").configure_cert(context)
    httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    for port in serve(httpd):
        yield port, str(ca_file)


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


def with_urllib(method, url, body, ca_file):
    context = ssl.create_default_context(cafile=ca_file) if ca_file else None
    request = urllib.request.Request(url, data=body, method=method)
    try:
        with urllib.request.urlopen(request, timeout=10, context=context) as response:
            response.read()
    except urllib.error.HTTPError as error:
        error.close()


def with_http_client(method, url, body, ca_file, send_absolute_url=False):
    parts = urlsplit(url)
    if parts.scheme == "https":
        context = ssl.create_default_context(cafile=ca_file)
        conn = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=10, context=context)
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    target = url if send_absolute_url else f"{parts.path}?{parts.query}".rstrip("?")
    conn.request(method, target, body=body)
    conn.getresponse().read()
    conn.close()


def with_absolute_url_and_credentials(method, url, body, ca_file):
    # The user name and password must not reach the record, nor the trace.
    with_http_client(method, url.replace("://", "://user:pw-secret@"), body, ca_file, True)


def with_requests(method, url, body, ca_file):
    requests.request(method, url, data=body, timeout=10, verify=ca_file or True)


needs_requests = pytest.mark.skipif(requests is None, reason="requests is not installed")
QUERY = "/ok/items?page=2&token=tok-secret"
QUERY_SHOWN = "/ok/items?page=2&token=[redacted]"


@pytest.mark.parametrize(
    ("client", "scheme", "method", "path", "body", "shown_path", "status"),
    [
        pytest.param(with_urllib, "http", "GET", QUERY, None, QUERY_SHOWN, 200, id="urllib-get"),
        pytest.param(
            with_urllib,
            "http",
            "PUT",
            "/ok/?api_key=key-secret",
            b"a=1",
            "/ok/?api_key=[redacted]",
            200,
            id="urllib-put",
        ),
        pytest.param(with_urllib, "http", "GET", "/missing", None, "/missing", 404, id="not-found"),
        pytest.param(
            with_absolute_url_and_credentials,
            "http",
            "POST",
            "/ok/login?password=pw-secret&next=%2Fhome",
            b"x",
            "/ok/login?password=[redacted]&next=%2Fhome",
            200,
            id="credentials-in-url",
        ),
        pytest.param(
            with_http_client, "http", "GET", QUERY, None, QUERY_SHOWN, 200, id="http.client-get"
        ),
        pytest.param(
            with_requests,
            "http",
            "GET",
            QUERY,
            None,
            QUERY_SHOWN,
            200,
            id="requests-get",
            marks=needs_requests,
        ),
        pytest.param(
            with_requests,
            "http",
            "POST",
            "/missing/?api_key=key-secret",
            b"a=1",
            "/missing/?api_key=[redacted]",
            404,
            id="requests-post-not-found",
            marks=needs_requests,
        ),
        pytest.param(with_urllib, "https", "GET", QUERY, None, QUERY_SHOWN, 200, id="urllib-https"),
        pytest.param(
            with_http_client, "https", "GET", QUERY, None, QUERY_SHOWN, 200, id="http.client-https"
        ),
        pytest.param(
            with_requests,
            "https",
            "GET",
            QUERY,
            None,
            QUERY_SHOWN,
            200,
            id="requests-https",
            marks=needs_requests,
        ),
    ],
)
def test_request_and_response_records(
    request, tmp_path, client, scheme, method, path, body, shown_path, status
):
    if scheme == "https":
        port, ca_file = request.getfixturevalue("tls_server")
    else:
        port, ca_file = request.getfixturevalue("server"), None
    base = f"{scheme}://127.0.0.1:{port}"
    data, records = recorded(lambda: client(method, base + path, body, ca_file), tmp_path)
    http_request, http_response = records
    expected_url = base + shown_path
    assert http_request["type"] == "http_request"
    assert (http_request["method"], http_request["url"]) == (method, expected_url)
    assert (http_request["host"], http_request["port"]) == ("127.0.0.1", port)
    assert http_response["type"] == "http_response"
    assert (http_response["status"], http_response["method"], http_response["url"]) == (
        status,
        method,
        expected_url,
    )
    assert http_response["duration_ms"] >= 0
    for secret in SECRETS:
        assert secret.encode() not in data


def test_failed_request_keeps_credentials_out(server, tmp_path, monkeypatch):
    # urllib takes "user:pw@host" for the host name and fails to connect (here
    # before any name look-up).
    def refuse(self):
        raise ConnectionRefusedError("refused")

    monkeypatch.setattr(http.client.HTTPConnection, "connect", refuse)
    url = f"http://user:pw-secret@127.0.0.1:{server}/ok?x=1"

    def refused_call():
        with pytest.raises(urllib.error.URLError):
            with_urllib("GET", url, None, None)

    data, records = recorded(refused_call, tmp_path)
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
