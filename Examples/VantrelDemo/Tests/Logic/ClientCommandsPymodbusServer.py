#!/usr/bin/env python3
"""pymodbus as a Modbus ASCII server for the demo's client commands.

Usage: ClientCommandsPymodbusServer.py PORT ADDRESS

Holds 100 items of each kind at addresses 0..99: coils off, discrete input A on when A is a
multiple of 5, holding register A = 3000 + A, input register A = 4000 + A. An address outside
the map is answered with exception 2. Prints "READY" before it serves; runs until ended.
"""
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusAsciiFramer


def main():
    logging.disable(logging.CRITICAL)
    port, address = sys.argv[1], int(sys.argv[2])
    items = 100
    store = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [False] * items),
        di=ModbusSequentialDataBlock(0, [a % 5 == 0 for a in range(items)]),
        hr=ModbusSequentialDataBlock(0, [3000 + a for a in range(items)]),
        ir=ModbusSequentialDataBlock(0, [4000 + a for a in range(items)]),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves={address: store}, single=False)
    print("READY", flush=True)
    StartSerialServer(
        context=context,
        framer=ModbusAsciiFramer,
        port=port,
        baudrate=19200,
        bytesize=8,
        parity="N",
        stopbits=1,
        timeout=0.05,
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
