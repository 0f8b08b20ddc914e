# SPDX-License-Identifier: GPL-3.0-or-later
# A rig control daemon whose rig refuses to be keyed: it speaks rigctld's
# default protocol on 127.0.0.1:PORT, tells the key ("t" answered "0"),
# takes "T 0" ("RPRT 0") and refuses "T 1" with hamlib's "RPRT -9"
# (Command rejected by the rig), as a rig does that will not transmit on its
# frequency. Every command it gets is written to LOG, a line each, until
# SIGTERM. hamlib's dummy rig cannot be made to refuse.
# Usage: refusing_rigctld.py PORT LOG
# Run with /usr/bin/python3: the python3 first on PATH may be another build.
import selectors
import socket
import sys

PORT, LOG = int(sys.argv[1]), sys.argv[2]
ANSWERS = {"t": "0", "T 0": "RPRT 0", "T 1": "RPRT -9"}
log = open(LOG, "w", buffering=1)
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", PORT))
server.listen()
ready = selectors.DefaultSelector()
ready.register(server, selectors.EVENT_READ)
pending = {}
while True:
    for key, _ in ready.select():
        if key.fileobj is server:
            client, _ = server.accept()
            pending[client] = b""
            ready.register(client, selectors.EVENT_READ)
            continue
        client = key.fileobj
        data = client.recv(4096)
        if not data:
            ready.unregister(client)
            client.close()
            del pending[client]
            continue
        pending[client] += data
        while b"\n" in pending[client]:
            line, pending[client] = pending[client].split(b"\n", 1)
            command = line.decode("ascii", "replace").strip()
            log.write(command + "\n")
            client.sendall((ANSWERS.get(command, "RPRT -11") + "\n").encode())
