#!/usr/bin/env python3
"""pymodbus as a Modbus ASCII client of the demo's local server.

Usage: ItemMapPymodbusClient.py PORT ADDRESS REQUEST...

Each REQUEST is NAME:ADDRESS:ARGUMENT with NAME one of read_coils, read_discrete,
read_holding, read_input (ARGUMENT: count), write_coil (0 or 1), write_register (value),
broadcast_register (value, sent to address 0). Prints one line per request, "<request>:
<values>", "<request>: exception <code>" or "<request>: broadcast"; exits 0 when every
request got an answer (normal or exception), 1 when one got none.
"""
import sys

from pymodbus.client import ModbusSerialClient
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.pdu import ExceptionResponse


def main():
    port, slave = sys.argv[1], int(sys.argv[2])
    client = ModbusSerialClient(
        port,
        framer=ModbusAsciiFramer,
        baudrate=19200,
        bytesize=8,
        parity="N",
        stopbits=1,
        timeout=2,
        retries=0,
        broadcast_enable=True,
    )
    if not client.connect():
        print("connect failed")
        return 1
    calls = {
        "read_coils": lambda a, n: client.read_coils(a, n, slave=slave),
        "read_discrete": lambda a, n: client.read_discrete_inputs(a, n, slave=slave),
        "read_holding": lambda a, n: client.read_holding_registers(a, n, slave=slave),
        "read_input": lambda a, n: client.read_input_registers(a, n, slave=slave),
        "write_coil": lambda a, v: client.write_coil(a, bool(v), slave=slave),
        "write_register": lambda a, v: client.write_register(a, v, slave=slave),
        "broadcast_register": lambda a, v: client.write_register(a, v, slave=0),
    }
    answered = True
    try:
        for request in sys.argv[3:]:
            name, address, argument = request.split(":")
            reply = calls[name](int(address), int(argument))
            if name.startswith("broadcast"):
                print(f"{request}: broadcast")
            elif isinstance(reply, ExceptionResponse):
                print(f"{request}: exception {reply.exception_code}")
            elif reply.isError():
                print(f"{request}: no answer ({reply})")
                answered = False
            elif hasattr(reply, "registers"):
                print(f"{request}: " + " ".join(str(v) for v in reply.registers))
            elif hasattr(reply, "bits"):
                count = int(argument)
                print(f"{request}: " + " ".join(str(int(b)) for b in reply.bits[:count]))
            else:
                print(f"{request}: {reply.address} {int(reply.value)}")
            sys.stdout.flush()
    finally:
        client.close()
    return 0 if answered else 1


if __name__ == "__main__":
    sys.exit(main())
