#!/usr/bin/env python3
"""A Modbus/TCP client over TLS (Python's ssl module) for the gateway's tests.

Usage: tls_client.py HOST PORT CA_FILE UNIT [CERT_FILE KEY_FILE]

Reads holding registers 0..2 of UNIT and prints "registers: 1 2 3", or "exception N", or
"refused: REASON" when the TLS session cannot be had or the gateway closes it.
"""
import socket
import ssl
import struct
import sys


def main():
    host, port, ca, unit = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=ca)
    context.check_hostname = False
    if len(sys.argv) > 6:
        context.load_cert_chain(sys.argv[5], sys.argv[6])
    try:
        with socket.create_connection((host, port), timeout=5) as raw:
            with context.wrap_socket(raw) as tls:
                tls.sendall(struct.pack(">HHHBBHH", 0x1234, 0, 6, unit, 3, 0, 3))
                reply = b""
                # The MBAP length says how much follows it.
                while len(reply) < 6 or len(reply) < 6 + struct.unpack(">H", reply[4:6])[0]:
                    chunk = tls.recv(260)
                    if not chunk:
                        print("refused: closed", flush=True)
                        return 1
                    reply += chunk
    except (ssl.SSLError, OSError) as error:
        print(f"refused: {error}", flush=True)
        return 1
    transaction, _, _, _, function = struct.unpack(">HHHBB", reply[:8])
    if transaction != 0x1234:
        print(f"wrong transaction {transaction}", flush=True)
        return 1
    if function & 0x80:
        print(f"exception {reply[8]}", flush=True)
        return 0
    values = struct.unpack(f">{reply[8] // 2}H", reply[9:9 + reply[8]])
    print("registers: " + " ".join(str(v) for v in values), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
