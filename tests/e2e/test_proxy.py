"""The PROXY protocol end to end: the client's address handed to nginx in both versions, read
from haproxy in both versions, the TLS facts in version 2's TLVs, and the listener's refusals of
untrusted sources and of truncated, oversized, late or missing headers."""

import errno
import json
import os
import shutil
import socket
import struct
import time
import unittest

import peers
from harness import TempDirTest, free_port, port_listening, read_all, run_binary, wait_until
from tls_peers import client_context, make_pki, pair, path, trusting

SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
# A loopback address of its own for the test's clients, so that a backend that sees it has been
# told it: every connection the service itself makes comes from 127.0.0.1.
CLIENT_ADDRESS = "127.0.0.9"


def setUpModule():
    make_pki()


def tool(name):
    return unittest.skipUnless(shutil.which(name), f"{name} is not installed (scripts/install-deps)")


def v2_header(command, family, body):
    return SIGNATURE + bytes([command, family]) + struct.pack(">H", len(body)) + body


def inet_body(source, source_port, destination, destination_port):
    return (socket.inet_aton(source) + socket.inet_aton(destination) +
            struct.pack(">HH", source_port, destination_port))


def parse_v2(data):
    """The addresses and TLVs of a version 2 header over IPv4, and the bytes after it."""
    assert data.startswith(SIGNATURE), data
    command, family, length = data[12], data[13], struct.unpack(">H", data[14:16])[0]
    assert (command, family) == (0x21, 0x11), data
    body, rest = data[16:16 + length], data[16 + length:]
    source = (socket.inet_ntoa(body[0:4]), struct.unpack(">H", body[8:10])[0])
    destination = (socket.inet_ntoa(body[4:8]), struct.unpack(">H", body[10:12])[0])
    return source, destination, parse_tlvs(body[12:]), rest


def parse_tlvs(data):
    tlvs = {}
    while data:
        kind, length = data[0], struct.unpack(">H", data[1:3])[0]
        tlvs[kind], data = data[3:3 + length], data[3 + length:]
    return tlvs


class Capture:
    """A backend that keeps what each connection sent, up to its end, and answers "ok"."""

    def __init__(self, test):
        self.received = []
        self.port = test.start_backend(self._keep).port

    def _keep(self, conn):
        conn.settimeout(10)
        self.received.append(read_all(conn))
        conn.sendall(b"ok")

    def next(self, count=1):
        wait_until(lambda: len(self.received) >= count, what="the backend to be reached")
        return self.received[count - 1]


def connect_from(port, source=CLIENT_ADDRESS):
    sock = socket.socket()
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    sock.settimeout(10)
    return sock


def send_and_read(sock, payload):
    sock.sendall(payload)
    sock.shutdown(socket.SHUT_WR)
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    sock.close()
    return data


class ProxyTest(TempDirTest):
    def start(self, listen=None, connect=None, backend_port=9):
        port = free_port()
        tunnel = {"listen": {"address": "127.0.0.1", "port": port, **(listen or {})},
                  "connect": {"address": "localhost", "port": backend_port, **(connect or {})}}
        service = self.start_service({"tunnels": [tunnel]})
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        # Not by connecting: a listener that reads PROXY headers would refuse the probe.
        wait_until(lambda: port_listening(port), what="the tunnel to listen")
        self.label = f"<127.0.0.1:{port} -> {tunnel['connect']['address']}:{backend_port}>"
        return service, port


def nginx_telling_the_client():
    """nginx answering each request with the client address that the PROXY header gave it, on a
    plain port and on a TLS port."""
    plain, tls = free_port(), free_port()
    answer = 'return 200 "$proxy_protocol_addr $proxy_protocol_port $remote_addr\\n";'
    peer = peers.nginx(f"""
    server {{ listen 127.0.0.1:{plain} proxy_protocol; {answer} }}
    server {{
        listen 127.0.0.1:{tls} ssl proxy_protocol;
        ssl_certificate {path("server-ec.crt")};
        ssl_certificate_key {path("server-ec.key")};
        {answer}
    }}""", [plain, tls])
    return peer, plain, tls


@tool("nginx")
class SendTest(ProxyTest):
    def test_nginx_gets_the_clients_address_through_both_versions(self):
        nginx, plain_port, tls_port = nginx_telling_the_client()
        self.addCleanup(nginx.stop)
        request = b"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"
        for version in (1, 2):
            with self.subTest(version=version, listener="plain", backend="plain"):
                service, port = self.start(connect={"proxy-protocol": version},
                                           backend_port=plain_port)
                client = connect_from(port)
                client_port = client.getsockname()[1]
                reply = send_and_read(client, request)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply)
                self.assertTrue(reply.endswith(f"{CLIENT_ADDRESS} {client_port} 127.0.0.1\n"
                                               .encode()), reply)
                service.stop()
            with self.subTest(version=version, listener="TLS", backend="TLS"):
                # The header goes before the backend's TLS handshake, as nginx reads it.
                service, port = self.start(
                    listen={"certs": [pair("server-ec")]},
                    connect={"proxy-protocol": version, "tls": True, "server-name": "localhost",
                             **trusting("ca")},
                    backend_port=tls_port)
                client = connect_from(port)
                client_port = client.getsockname()[1]
                tls = client_context().wrap_socket(client, server_hostname="localhost")
                tls.sendall(request)
                reply = b""
                while chunk := tls.recv(65536):
                    reply += chunk
                tls.close()
                self.assertTrue(reply.endswith(f"{CLIENT_ADDRESS} {client_port} 127.0.0.1\n"
                                               .encode()), reply)
                self.assertEqual(service.stderr, "SUCCESS: Start successfully.\n")
                service.stop()

    def test_version_2_carries_the_tls_facts_of_the_listener(self):
        capture = Capture(self)
        cases = [
            # client-auth, client certificate, ALPN offered, expected client flags, verified
            ("required", "client", ["h2"], 0x07, True),
            ("request", "client", [], 0x07, False),
            ("request", None, ["http/1.1"], 0x01, False),
        ]
        for count, (mode, cert, alpn, flags, verified) in enumerate(cases, 1):
            with self.subTest(mode=mode, cert=cert):
                service, port = self.start(
                    listen={"certs": [pair("server-ec")], "client-auth": mode,
                            "custom": "nextProtos: h2, http/1.1", **trusting("ca")},
                    connect={"address": "127.0.0.1", "proxy-protocol": 2},
                    backend_port=capture.port)
                context = client_context(cert=cert)
                if alpn:
                    context.set_alpn_protocols(alpn)
                client = connect_from(port)
                client_port = client.getsockname()[1]
                tls = context.wrap_socket(client, server_hostname="localhost")
                cipher = tls.cipher()[0]
                tls.sendall(b"payload")
                tls.close()
                source, destination, tlvs, rest = parse_v2(capture.next(count))
                self.assertEqual((source, destination, rest),
                                 ((CLIENT_ADDRESS, client_port), ("127.0.0.1", port), b"payload"))
                self.assertEqual(tlvs.get(0x01), alpn[0].encode() if alpn else None)
                self.assertEqual(tlvs[0x02], b"localhost")
                ssl_tlv = tlvs[0x20]
                self.assertEqual(ssl_tlv[0], flags)
                self.assertEqual(struct.unpack(">I", ssl_tlv[1:5])[0] == 0, verified)
                sub = parse_tlvs(ssl_tlv[5:])
                self.assertEqual(sub[0x21], b"TLSv1.3")
                self.assertEqual(sub[0x23], cipher.encode())
                self.assertEqual(sub.get(0x22), b"client" if cert else None)
                service.stop()


@tool("haproxy")
class AcceptTest(ProxyTest):
    def test_haproxy_in_front_gives_the_clients_address_in_both_versions(self):
        capture = Capture(self)
        count = 0
        for send in ("send-proxy", "send-proxy-v2"):
            for tls in (False, True):
                with self.subTest(send=send, tls=tls):
                    listen = {"proxy-protocol-from": ["127.0.0.1/32", "::1"]}
                    if tls:
                        listen["certs"] = [pair("server-ec")]
                    service, port = self.start(
                        listen=listen, connect={"address": "127.0.0.1", "proxy-protocol": 1},
                        backend_port=capture.port)
                    haproxy_port = free_port()
                    haproxy = peers.haproxy(haproxy_port, f"quorvelin 127.0.0.1:{port} {send}")
                    client = connect_from(haproxy_port)
                    client_port = client.getsockname()[1]
                    if tls:
                        client = client_context().wrap_socket(client, server_hostname="localhost")
                    client.sendall(b"through haproxy")
                    client.close()
                    count += 1
                    expected = (f"PROXY TCP4 {CLIENT_ADDRESS} 127.0.0.1 {client_port} "
                                f"{haproxy_port}\r\nthrough haproxy").encode()
                    self.assertEqual(capture.next(count), expected)
                    self.assertEqual(service.stderr, "SUCCESS: Start successfully.\n")
                    haproxy.stop()
                    service.stop()

    def test_local_unknown_and_unknown_tlvs(self):
        capture = Capture(self)
        service, port = self.start(listen={"proxy-protocol-from": ["127.0.0.0/8"]},
                                   connect={"address": "127.0.0.1", "proxy-protocol": 1},
                                   backend_port=capture.port)
        unknown_tlv = b"\xee\x00\x03abc" + b"\x04\x00\x00"
        cases = [
            # header, whether the header's addresses stand in for the socket's
            (v2_header(0x20, 0x11, inet_body("192.0.2.1", 1, "192.0.2.2", 2)), False),
            (b"PROXY UNKNOWN 192.0.2.1 192.0.2.2 1 2\r\n", False),
            (v2_header(0x21, 0x11, inet_body("192.0.2.1", 1, "192.0.2.2", 2) + unknown_tlv), True),
            (b"PROXY TCP6 2001:db8::1 2001:db8::2 1 2\r\n", True),
        ]
        for count, (header, from_header) in enumerate(cases, 1):
            with self.subTest(header=header):
                client = connect_from(port)
                client_port = client.getsockname()[1]
                self.assertEqual(send_and_read(client, header + b"data"), b"ok")
                if not from_header:
                    line = f"PROXY TCP4 {CLIENT_ADDRESS} 127.0.0.1 {client_port} {port}\r\n"
                elif header.startswith(b"PROXY TCP6"):
                    line = "PROXY TCP6 2001:db8::1 2001:db8::2 1 2\r\n"
                else:
                    line = "PROXY TCP4 192.0.2.1 192.0.2.2 1 2\r\n"
                self.assertEqual(capture.next(count), line.encode() + b"data")

    def test_a_header_in_pieces_is_read_without_spinning(self):
        capture = Capture(self)
        service, port = self.start(listen={"proxy-protocol-from": ["127.0.0.1"]},
                                   connect={"address": "127.0.0.1"}, backend_port=capture.port)
        header = v2_header(0x21, 0x11, inet_body("192.0.2.1", 1, "192.0.2.2", 2))
        client = connect_from(port, "127.0.0.1")
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def cpu_ticks():
            with open(f"/proc/{service.process.pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])

        # From the first piece on: what the start cost is not the wait's.
        before = cpu_ticks()
        for piece in (header[:3], header[3:15], header[15:20], header[20:] + b"stream"):
            client.sendall(piece)
            time.sleep(0.3)
        self.assertEqual(send_and_read(client, b" bytes"), b"ok")
        # The header never reaches the backend, only the stream after it.
        self.assertEqual(capture.next(), b"stream bytes")
        self.assertLess((cpu_ticks() - before) / os.sysconf("SC_CLK_TCK"), 0.3,
                        "the service spun while waiting")

    def test_refused_clients_never_reach_the_backend(self):
        capture = Capture(self)
        v1 = b"PROXY TCP4 192.0.2.1 192.0.2.2 1 2\r\n"
        cases = [
            # what the client sends before it stops sending, the warning's reason
            ("untrusted source", CLIENT_ADDRESS, v1, "not a listed PROXY protocol source"),
            ("no header", "127.0.0.1", b"GET / HTTP/1.0\r\n\r\n", "no PROXY protocol header"),
            ("TLS instead", "127.0.0.1", b"\x16\x03\x01\x00\x05hello", "no PROXY protocol header"),
            ("truncated v1", "127.0.0.1", v1[:20], "closed within its PROXY header"),
            ("truncated v2", "127.0.0.1", v2_header(0x21, 0x11, b"")[:14],
             "closed within its PROXY header"),
            ("oversized v1", "127.0.0.1", b"PROXY UNKNOWN " + b"x" * 120,
             "version 1 header longer than 107 bytes"),
            ("oversized v2", "127.0.0.1", v2_header(0x21, 0x11, b"x" * 600),
             "version 2 header longer than 536 bytes"),
            ("closed at once", "127.0.0.1", b"", "closed without a PROXY header"),
        ]
        for name, source, data, reason in cases:
            with self.subTest(name):
                # A service for each: only the first refusal of a minute is written.
                service, port = self.start(listen={"proxy-protocol-from": ["127.0.0.1"]},
                                           connect={"address": "127.0.0.1"},
                                           backend_port=capture.port)
                with connect_from(port, source) as client:
                    client_port = client.getsockname()[1]
                    try:
                        self.assertEqual(send_and_read(client, data), b"")
                    except (ConnectionResetError, BrokenPipeError):
                        pass  # closed with the client's bytes unread
                    except OSError as error:  # closed before the client ended its side
                        self.assertEqual(error.errno, errno.ENOTCONN)
                warning = (f"WARNING: Tunnel {self.label} refused the client "
                           f"{source}:{client_port}: {reason}.\n")
                service.wait_for_stderr(warning)
                self.assertEqual(service.stderr, "SUCCESS: Start successfully.\n" + warning)
        # A flood of them: one more line in the minute, however many, held back and counted.
        for _ in range(50):
            with connect_from(port) as client:
                client.sendall(b"x")
        time.sleep(0.5)
        self.assertEqual(service.stderr.count("refused the client"), 1, service.stderr)
        self.assertEqual(capture.received, [])

    def test_a_late_header_is_refused_after_five_seconds(self):
        capture = Capture(self)
        service, port = self.start(listen={"proxy-protocol-from": ["127.0.0.1"]},
                                   connect={"address": "127.0.0.1"}, backend_port=capture.port)
        client = connect_from(port, "127.0.0.1")
        self.addCleanup(client.close)
        client.sendall(b"PROXY TCP4 ")
        started = time.monotonic()
        self.assertEqual(client.recv(10), b"")
        self.assertGreater(time.monotonic() - started, 4.5)
        self.assertLess(time.monotonic() - started, 7)
        service.wait_for_stderr(f"refused the client 127.0.0.1:{client.getsockname()[1]}: "
                                "no complete PROXY header in time.\n")
        self.assertEqual(capture.received, [])


class SettingsTest(ProxyTest):
    def test_malformed_settings_are_refused_with_their_line(self):
        cases = [
            ({"listen": {"proxy-protocol-from": ["10.0.0.0/8", "10.0.0.0/33"]}},
             'tunnels[0].listen.proxy-protocol-from[1]: "10.0.0.0/33" is no address or address '
             'block'),
            ({"listen": {"proxy-protocol-from": "10.0.0.0/8"}},
             "json: cannot decode string into key tunnels[0].listen.proxy-protocol-from of type "
             "list"),
            ({"connect": {"PROXY-protocol": 3}},
             "tunnels[0].connect.proxy-protocol: 3 is no PROXY protocol version; 1 or 2, or 0 "
             "for none"),
        ]
        for sides, error in cases:
            with self.subTest(error=error):
                tunnel = {"listen": {"address": "127.0.0.1", "port": free_port(),
                                     **sides.get("listen", {})},
                          "connect": {"address": "127.0.0.1", "port": 9,
                                      **sides.get("connect", {})}}
                config = self.write("check.json", '{\n  "tunnels": [\n' +
                                    json_line(tunnel) + "\n  ]\n}\n")
                run = run_binary(["--mono", "--check", "--config", config])
                self.assertEqual(run.status, 3)
                self.assertIn(f"         Error: {error} (line 3 of file {config}).\n", run.stderr)

    def test_settings_are_shown_after_the_others(self):
        config = self.write("show.json", {"metrics": "127.0.0.1:9309", "log-connections": True,
                                          "tunnels": [{
            "listen": {"address": "127.0.0.1", "port": 1, "proxy-protocol-from": ["::1"]},
            "connect": {"address": "127.0.0.1", "port": 2, "proxy-protocol": 2},
            "log-connections": False}]})
        run = run_binary(["--mono", "--showcfg", "--config", config])
        self.assertEqual(run.status, 0, run.stderr)
        self.assertRegex(run.stdout, r'"custom": "",\n\s+"proxy-protocol-from": \[\n\s+"::1"\n'
                                     r'\s+\]\n\s+\},')
        self.assertRegex(run.stdout, r'"custom": "",\n\s+"proxy-protocol": 2\n\s+\},\n'
                                     r'\s+"log-connections": false\n')
        self.assertIn('    ],\n    "log-connections": true,\n    "metrics": "127.0.0.1:9309"\n}\n',
                      run.stdout)


def json_line(value):
    return "    " + json.dumps(value)


if __name__ == "__main__":
    unittest.main()
