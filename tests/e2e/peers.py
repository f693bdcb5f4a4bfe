"""Real peer servers for the end-to-end tests: nginx and haproxy in the foreground, each with
its files in a directory of its own, ready once their ports listen."""

import os
import shutil
import subprocess
import tempfile

from harness import port_listening, wait_until


class PeerProcess:
    """A server started from a configuration text that `make_config` writes for its directory,
    with the command line that `arguments` gives for that directory and the file."""

    def __init__(self, program, make_config, arguments, ports, env=None):
        self.dir = tempfile.mkdtemp(prefix=f"quorvelin-{program}-")
        conf = os.path.join(self.dir, f"{program}.conf")
        with open(conf, "w") as file:
            file.write(make_config(self.dir))
        self.process = subprocess.Popen([program, *arguments(self.dir, conf)],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=env)
        # Not by connecting: a probe would be a client, passed on to what stands behind.
        wait_until(lambda: all(port_listening(port) for port in ports),
                   what=f"{program} to listen")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def nginx(servers, ports, env=None):
    """One nginx process serving the given http server blocks."""
    def config(directory):
        return f"""
daemon off;
master_process off;
worker_processes 1;
pid {directory}/nginx.pid;
error_log {directory}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    default_type text/plain;
    client_body_temp_path {directory}/body;
    proxy_temp_path {directory}/proxy;
    fastcgi_temp_path {directory}/fastcgi;
    uwsgi_temp_path {directory}/uwsgi;
    scgi_temp_path {directory}/scgi;
{servers}
}}
"""
    return PeerProcess("nginx", config, lambda directory, conf: ["-p", directory, "-c", conf],
                       ports, env)


def haproxy(port, server):
    """haproxy in TCP mode on the port, passing every connection to the one server line."""
    def config(_):
        return f"""
defaults
    mode tcp
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend front
    bind 127.0.0.1:{port}
    default_backend back
backend back
    server {server}
"""
    return PeerProcess("haproxy", config, lambda _, conf: ["-db", "-f", conf], [port])
