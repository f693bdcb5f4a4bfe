"""Connections that arrive together are spread over the workers. Run alone: the share of CPU
each worker gets is only the share of the work it was given while no other test competes for
the same cores."""

import os
import socket
import threading
import unittest

from harness import TempDirTest, cpu_ticks, free_port, plain_tunnel, port_listening, wait_until


def thread_ticks(pid):
    """The CPU ticks each thread of the process but its main thread has used, by thread id."""
    return {int(task): cpu_ticks(f"/proc/{pid}/task/{task}/stat")
            for task in os.listdir(f"/proc/{pid}/task") if int(task) != pid}


class WorkerShareTest(TempDirTest):
    """Connections that arrive together are spread over the workers, each of which then serves
    its own: a burst must not leave every connection on the worker that woke first. Each worker
    must do at least a tenth of the relaying, where an even share is a quarter. The work is read
    from the kernel's count of each thread's CPU time."""

    WORKERS = 4
    CONNECTIONS = 64
    CHUNKS_EACH = 256  # of 1 MiB: enough CPU ticks that one tick is a small part of a share

    def test_a_burst_of_connections_is_relayed_by_every_worker(self):
        cpus = sorted(os.sched_getaffinity(0))[:self.WORKERS]
        if len(cpus) < self.WORKERS:
            self.skipTest(f"{len(cpus)} CPUs are too few for {self.WORKERS} workers")
        done = []

        def sink(conn):
            room = bytearray(1 << 20)
            total = 0
            while got := conn.recv_into(room):
                total += got
            done.append(total)

        backend = self.start_backend(sink)
        port = free_port()
        service = self.start_service({"tunnels": [plain_tunnel(port, backend.port)]},
                                     preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        wait_until(lambda: port_listening(port), what="the tunnel to listen")
        pid = service.process.pid
        before = thread_ticks(pid)
        self.assertEqual(len(before), self.WORKERS, "one thread per worker beside the main one")

        clients = [socket.create_connection(("127.0.0.1", port)) for _ in range(self.CONNECTIONS)]
        chunk = b"x" * (1 << 20)

        def send(conn):
            with conn:
                for _ in range(self.CHUNKS_EACH):
                    conn.sendall(chunk)
                conn.shutdown(socket.SHUT_WR)
                conn.recv(1)

        senders = [threading.Thread(target=send, args=(conn,)) for conn in clients]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join(120)
        wait_until(lambda: len(done) == self.CONNECTIONS, timeout=60, what="every stream to end")
        self.assertEqual(done, [self.CHUNKS_EACH << 20] * self.CONNECTIONS)

        after = thread_ticks(pid)
        work = [after[task] - before[task] for task in before]
        shares = sorted(round(ticks / sum(work), 2) for ticks in work)
        self.assertGreaterEqual(shares[0], 0.10, f"the workers' shares of the work: {shares}")


if __name__ == "__main__":
    unittest.main()
