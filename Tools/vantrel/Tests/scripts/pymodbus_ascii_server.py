#!/usr/bin/env python3
"""pymodbus as a Modbus ASCII server for the vantrel client's tests.

Usage: pymodbus_ascii_server.py PORT ADDRESS

Holds 100 items of each kind at addresses 0..99: holding register A starts at 3 * A, input
register A holds 500 + A, coils start off, discrete input A is on when A is odd. Runs until
killed.
"""
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusAsciiFramer


def main():
    port, address = sys.argv[1], int(sys.argv[2])
    # zero_mode: item A of a request is element A of the block.
    store = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [False] * 100),
        di=ModbusSequentialDataBlock(0, [a % 2 == 1 for a in range(100)]),
        hr=ModbusSequentialDataBlock(0, [3 * a for a in range(100)]),
        ir=ModbusSequentialDataBlock(0, [500 + a for a in range(100)]),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves={address: store}, single=False)
    print("READY", flush=True)
    StartSerialServer(context=context, framer=ModbusAsciiFramer, port=port, baudrate=19200, bytesize=8,
                      parity="N", stopbits=1, timeout=0.05)


if __name__ == "__main__":
    sys.exit(main())
