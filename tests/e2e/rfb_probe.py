# SPDX-License-Identifier: GPL-3.0-or-later
"""What a VNC server answers a client that has no password: the security
types it offers, and whether it lets in a client that asks for no
authentication ("none") or answers its challenge wrongly ("wrong").

usage: rfb_probe.py PORT none|wrong [HOST]; HOST is 127.0.0.1 unless given
(an IPv6 one in brackets or not); prints "offered: TYPES" and then
"accepted" or "refused"."""
import socket
import struct
import sys

NONE, VNC_AUTH = 1, 2


def main():
    port, attempt = int(sys.argv[1]), sys.argv[2]
    host = sys.argv[3].strip("[]") if len(sys.argv) > 3 else "127.0.0.1"
    sock = socket.create_connection((host, port), timeout=5)

    def receive(count):
        data = b""
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    try:
        receive(12)  # "RFB 003.008\n"
        sock.sendall(b"RFB 003.008\n")
        types = list(receive(receive(1)[0]))
        print("offered:", " ".join(map(str, types)) or "none (the server refused)")
        if not types:
            print("refused")
            return
        if attempt == "none":
            sock.sendall(bytes([NONE]))
        else:
            sock.sendall(bytes([VNC_AUTH]))
            challenge = receive(16)
            # The challenge sent back as it came: a wrong answer.
            sock.sendall(challenge)
        (result,) = struct.unpack(">I", receive(4))
        print("accepted" if result == 0 else "refused")
    except (EOFError, ConnectionError, socket.timeout):
        print("refused")


main()
