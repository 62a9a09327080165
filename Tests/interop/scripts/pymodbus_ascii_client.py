#!/usr/bin/env python3
"""pymodbus as a Modbus ASCII client of the Vantrel server.

Usage: pymodbus_ascii_client.py PORT ADDRESS

Reads holding registers 10..12 and input registers 98..99, writes holding register 30 and reads
it back, and reads register 500, which the server does not hold. Prints one line per request,
"<request>: <values>" or "<request>: exception <code>"; exits 0 when every request got an
answer (normal or exception), 1 when one got none.
"""
import sys

from pymodbus.client import ModbusSerialClient
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.pdu import ExceptionResponse


def main():
    port, address = sys.argv[1], int(sys.argv[2])
    client = ModbusSerialClient(
        port,
        framer=ModbusAsciiFramer,
        baudrate=19200,
        bytesize=8,
        parity="N",
        stopbits=1,
        timeout=2,
        retries=1,
    )
    if not client.connect():
        print("connect failed")
        return 1
    requests = [
        ("read holding 10 3", lambda: client.read_holding_registers(10, 3, slave=address)),
        ("read input 98 2", lambda: client.read_input_registers(98, 2, slave=address)),
        ("write holding 30", lambda: client.write_register(30, 777, slave=address)),
        ("read holding 30 1", lambda: client.read_holding_registers(30, 1, slave=address)),
        ("read holding 500 1", lambda: client.read_holding_registers(500, 1, slave=address)),
    ]
    answered = True
    try:
        for name, call in requests:
            reply = call()
            if isinstance(reply, ExceptionResponse):
                print(f"{name}: exception {reply.exception_code}")
            elif reply.isError():
                print(f"{name}: no answer ({reply})")
                answered = False
            elif hasattr(reply, "registers"):
                print(f"{name}: " + " ".join(str(v) for v in reply.registers))
            else:
                print(f"{name}: {reply.address} {reply.value}")
            sys.stdout.flush()
    finally:
        client.close()
    return 0 if answered else 1


if __name__ == "__main__":
    sys.exit(main())
