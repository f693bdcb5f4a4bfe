"""TLS peers for the end-to-end tests: a throwaway PKI made with the openssl command, Python TLS
contexts over it, and a TLS end that can half-close or send its last records in one flight."""

import atexit
import hashlib
import os
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import time

from harness import read_all

PKI = {}


def make_pki():
    """Makes the test certificates once per test process, in a directory removed at exit."""
    if PKI:
        return
    directory = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, directory, True)
    PKI["dir"] = directory

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    def new_key(name, kind):
        if kind == "rsa":
            openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", name)
        else:
            openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name)

    def new_ca(name):
        new_key(f"{name}.key", "ec")
        openssl("req", "-x509", "-new", "-key", f"{name}.key", "-out", f"{name}.crt", "-days", "2",
                "-subj", f"/CN={name}")

    def new_leaf(name, ca, kind="ec", names="DNS:localhost,IP:127.0.0.1"):
        new_key(f"{name}.key", kind)
        openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        with open(os.path.join(directory, f"{name}.ext"), "w") as ext:
            ext.write(f"subjectAltName={names}\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
                "-CAcreateserial", "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext")

    new_ca("ca")
    new_ca("other-ca")
    new_leaf("server-ec", "ca")
    new_leaf("server-rsa", "ca", kind="rsa")
    new_leaf("wrong-name", "ca", names="DNS:elsewhere.example")
    new_leaf("stranger", "other-ca")
    new_leaf("client", "ca")
    new_leaf("other-client", "other-ca")
    new_key("self-signed.key", "ec")
    openssl("req", "-x509", "-new", "-key", "self-signed.key", "-out", "self-signed.crt", "-days", "2",
            "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")


def pem(name):
    with open(os.path.join(PKI["dir"], name)) as file:
        return file.read()


def path(name):
    return os.path.join(PKI["dir"], name)


def pair(name):
    return {"cert": path(f"{name}.crt"), "key": path(f"{name}.key")}


def pem_pair(name):
    """A pair carried as PEM texts, as the daemon process gets it from the hand-off file."""
    return {"cert": f"{name}.crt", "key": f"{name}.key", "cert_pem": pem(f"{name}.crt"),
            "key_pem": pem(f"{name}.key")}


def trusting(*names):
    return {"ca": [path(f"{name}.crt") for name in names]}


def client_context(ca="ca", cert=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if ca:
        context.load_verify_locations(cafile=path(f"{ca}.crt"))
    else:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    if cert:
        context.load_cert_chain(path(f"{cert}.crt"), path(f"{cert}.key"))
    return context


def server_context(cert="server-ec"):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(path(f"{cert}.crt"), path(f"{cert}.key"))
    return context


# OpenSSL 3.2 renamed its alert reasons ("sslv3 alert …" became "ssl/tls alert …") and the
# openssl command's subject lines ("CN = a" became "CN=a"): each library's own text is expected.
RENAMED_TEXTS = ssl.OPENSSL_VERSION_INFO[:2] >= (3, 2)


def alert_reason(alert):
    """The library's reason for an alert received, such as "handshake failure"."""
    return ("ssl/tls alert " if RENAMED_TEXTS else "sslv3 alert ") + alert


def s_client_subject(common_name):
    """The subject line the openssl command prints for a certificate of this common name."""
    return f"subject=CN={common_name}" if RENAMED_TEXTS else f"subject=CN = {common_name}"


def _library_has_hybrid_group():
    listing = subprocess.run(["openssl", "list", "-kem-algorithms"], capture_output=True, text=True)
    return "X25519MLKEM768" in listing.stdout


# Whether the system's TLS library has post-quantum key exchange (OpenSSL 3.5 and later): then
# Quorvelin's sides agree on it by default.
HYBRID_KEY_EXCHANGE = _library_has_hybrid_group()
DEFAULT_GROUP = "X25519MLKEM768" if HYBRID_KEY_EXCHANGE else "X25519"


def library_defaults_env():
    """An environment in which a peer's TLS library keeps its own defaults, whatever the system's
    library configuration file sets (its order of groups, say)."""
    empty = os.path.join(PKI["dir"], "library-defaults.cnf")
    open(empty, "a").close()
    return {**os.environ, "OPENSSL_CONF": empty}


# Both versions a relay carries data under: where the kernel has its TLS module, it carries the
# records of TLS 1.2 connections itself.
VERSIONS = (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3)


def capped(context, version):
    """The context, speaking no version above this one."""
    context.maximum_version = version
    return context


class TlsEnd:
    """One end of a TLS connection over a socket, through memory BIOs, so that it can send
    close_notify and go on reading (a half-close), which ssl.SSLSocket cannot."""

    def __init__(self, sock, context, server_side=False, server_hostname=None):
        self.sock = sock
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=server_side,
                                    server_hostname=server_hostname)
        self.sock.settimeout(20)

    def handshake(self, hold_last_flight=False):
        """With hold_last_flight, what the last step wrote (a TLS 1.3 client's Finished) is not
        sent: it leaves with the next send_last."""
        while True:
            try:
                self.tls.do_handshake()
                if not hold_last_flight:
                    self.sock.sendall(self.outgoing.read())
                return
            except ssl.SSLWantReadError:
                self.sock.sendall(self.outgoing.read())
                data = self.sock.recv(65536)
                if not data:
                    raise ConnectionError("closed during the handshake")
                self.incoming.write(data)

    def send_last(self, payload):
        """Sends payload and close_notify, with whatever the handshake held, in one TCP send, and
        leaves the TCP sending side open: only the records tell the peer that the stream ends."""
        self.tls.write(payload)
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass  # the peer's close_notify is still to come
        self.sock.sendall(self.outgoing.read())

    def exchange(self, payload=b"", close_send=True, receive=True):
        """Sends payload while reading; then, with close_send, sends close_notify and ends the TCP
        sending side. Returns what was read until the peer's end of stream."""
        self.sock.setblocking(False)
        view, out, received = memoryview(payload), bytearray(), bytearray()
        closing, shut, ended = False, False, not receive
        while True:
            # Records may have come with the end of the handshake, before any wait.
            while not ended:
                try:
                    chunk = self.tls.read(65536)
                except ssl.SSLWantReadError:
                    break
                except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                    chunk = b""
                received += chunk
                ended = not chunk  # close_notify reads as an empty chunk
            while view and len(out) + self.outgoing.pending < 1 << 18:
                written = self.tls.write(view[:16384])
                view = view[written:]
            if not view and close_send and not closing:
                try:
                    self.tls.unwrap()
                except ssl.SSLWantReadError:
                    pass
                closing = True
            out += self.outgoing.read()
            if ended and not view and not out and (shut or not close_send):
                break
            readable, writable, _ = select.select([] if ended else [self.sock],
                                                  [self.sock] if out else [], [], 20)
            if not readable and not writable:
                raise TimeoutError("the peer went silent")
            if writable:
                del out[:self.sock.send(out)]
                if closing and not out and not shut:
                    self.sock.shutdown(socket.SHUT_WR)
                    shut = True
            if readable:
                data = self.sock.recv(65536)
                if data:
                    self.incoming.write(data)
                else:
                    self.incoming.write_eof()
        self.sock.setblocking(True)
        return bytes(received)


def tls_exchange(port, payload, context=None, server_hostname="localhost"):
    with socket.create_connection(("127.0.0.1", port)) as sock:
        end = TlsEnd(sock, context or client_context(), server_hostname=server_hostname)
        end.handshake()
        return end.exchange(payload)


def reply_after_end(conn, delay=0.2):
    """A plain backend that answers once the request has ended, a while later."""
    request = read_all(conn)
    time.sleep(delay)
    conn.sendall(b"reply:" + request)


def tls_reply_after_end(context, delay=0.2):
    def handler(conn):
        end = TlsEnd(conn, context, server_side=True)
        end.handshake()
        request = end.exchange(close_send=False)
        time.sleep(delay)
        end.exchange(b"reply:" + request, receive=False)
    return handler


def digest(data):
    return hashlib.sha256(data).hexdigest()
