"""pemu serve beyond this machine, and what a connection costs: serving another
address takes names to accept, unknown trace ids hold nothing, and each answer
goes out in one write on a socket that doesn't wait to send."""

import http.client
import socket
import threading

import pytest
import viewer_traces as v
from pemu.__main__ import main
from pemu.view import server as view_server
from pemu.view.server import NotFound, RemoteNotAllowed, Viewer, allowed_host_names, make_server


@pytest.fixture(scope="module")
def db_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("remote") / "db.sqlite3"
    v.save(path, v.sample())
    return path


def running(httpd):
    thread = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    return httpd


def get(port, host, path="/api/traces", conn=None):
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.putrequest("GET", path, skip_host=True)
        conn.putheader("Host", host)
        conn.endheaders()
        response = conn.getresponse()
        response.read()
        return response.status
    finally:
        if own:
            conn.close()


@pytest.mark.parametrize("host", ["0.0.0.0", "::", "192.0.2.10", "viewer.example"])
def test_other_addresses_need_allow_remote(db_path, host, capsys):
    with pytest.raises(RemoteNotAllowed):
        make_server(str(db_path), host, 0)
    assert main(["serve", "--db", str(db_path), "--host", host, "--port", "0"]) == 2
    assert "--allow-remote" in capsys.readouterr().err


@pytest.mark.parametrize(
    "host, names, accepted",
    [
        ("127.0.0.1", None, None),  # loopback names, as always
        ("0.0.0.0", ["Viewer.LAN", "viewer.lan:8377"], {"viewer.lan"}),
        ("192.0.2.10", ["viewer.lan"], {"viewer.lan", "192.0.2.10"}),
        ("::", ["fe80::1", "[fe80::2]:80"], {"[fe80::1]", "[fe80::2]"}),
    ],
)
def test_names_accepted(host, names, accepted):
    assert allowed_host_names(host, names) == accepted


def test_host_check_accepts_only_the_names_given(db_path):
    httpd = running(make_server(str(db_path), "127.0.0.1", 0, allow_remote=["viewer.lan"]))
    port = httpd.server_address[1]
    try:
        assert get(port, f"viewer.lan:{port}") == 200
        assert get(port, f"127.0.0.1:{port}") == 200  # the address it listens on
        for other in ("localhost", "evil.example", "viewer.lan.evil.example"):
            assert get(port, other) == 403, other
    finally:
        httpd.shutdown()
        httpd.server_close()


def test_serving_another_address_warns(db_path, monkeypatch, capsys):
    def stop_at_once(self, poll_interval=0.5):
        raise KeyboardInterrupt

    monkeypatch.setattr(view_server.Server, "serve_forever", stop_at_once)
    args = ["serve", "--db", str(db_path), "--host", "0.0.0.0", "--port", "0"]
    assert main([*args, "--allow-remote", "viewer.lan"]) == 0
    err = capsys.readouterr().err
    assert "warning" in err and "locals" in err and "viewer.lan" in err


def test_unknown_trace_ids_hold_no_lock(db_path):
    viewer = Viewer(str(db_path))
    for i in range(50):
        with pytest.raises(NotFound):
            viewer.trace(f"trc_missing{i}")
    viewer.trace("trc_view")
    assert viewer._building == {}


def test_one_write_per_answer_on_a_socket_without_delay(db_path):
    httpd = make_server(str(db_path), "127.0.0.1", 0)
    writes, nodelay = [], []

    class Counted(httpd.RequestHandlerClass):
        def setup(self):
            super().setup()
            nodelay.append(self.connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
            real = self.wfile

            class Writer:
                def write(self, data):
                    writes.append(len(data))
                    return real.write(data)

                def __getattr__(self, name):
                    return getattr(real, name)

            self.wfile = Writer()

    httpd.RequestHandlerClass = Counted
    running(httpd)
    port = httpd.server_address[1]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        for path in ("/api/traces", "/api/traces/trc_view", "/static/app.js", "/nothing"):
            get(port, f"127.0.0.1:{port}", path, conn)
    finally:
        conn.close()
        httpd.shutdown()
        httpd.server_close()
    assert nodelay == [1]  # one connection, kept alive
    assert len(writes) == 4 and min(writes) > 100  # headers and body together
