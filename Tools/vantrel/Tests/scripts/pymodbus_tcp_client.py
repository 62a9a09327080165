#!/usr/bin/env python3
"""pymodbus as a Modbus TCP client for the gateway's tests.

Usage: pymodbus_tcp_client.py HOST PORT UNIT

Reads and writes through the gateway and prints one line per request: "holding 1: 3 6 9",
"coils 0: 1 1 0", "write 9: ok", or "holding 120: exception 2".
"""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.diag_message import ReturnQueryDataRequest


def show(name, reply, values=None):
    if reply.isError():
        code = getattr(reply, "exception_code", None)
        print(f"{name}: exception {code}" if code is not None else f"{name}: error {reply}", flush=True)
    else:
        print(f"{name}: {' '.join(str(v) for v in values(reply))}" if values else f"{name}: ok", flush=True)


def main():
    host, port, unit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    client = ModbusTcpClient(host, port=port, timeout=5, retries=0)
    if not client.connect():
        print("cannot connect", flush=True)
        return 2
    show("holding 1", client.read_holding_registers(1, 3, slave=unit), lambda r: r.registers)
    show("input 98", client.read_input_registers(98, 2, slave=unit), lambda r: r.registers)
    show("write 9", client.write_register(9, 4321, slave=unit))
    show("holding 9", client.read_holding_registers(9, 1, slave=unit), lambda r: r.registers)
    show("write coils 0", client.write_coils(0, [True, False, True], slave=unit))
    show("coils 0", client.read_coils(0, 3, slave=unit), lambda r: [int(b) for b in r.bits[:3]])
    # Diagnostics has no fixed size: it crosses the line as a raw PDU.
    show("diagnostics echo", client.execute(ReturnQueryDataRequest(0x1234, unit=unit)), lambda r: r.message)
    show("holding 120", client.read_holding_registers(120, 1, slave=unit), lambda r: r.registers)
    show("unit 42", client.read_holding_registers(1, 1, slave=42), lambda r: r.registers)
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
