#!/usr/bin/env python3
"""pymodbus's RTU client as a benchmark peer.

Usage: pymodbus_peer.py PORT REGISTERS TRANSACTIONS

Reads REGISTERS holding registers from address 1, TRANSACTIONS times back to back ("queued": the
serial client has no request queue, so a caller with many reads issues them in turn), then
TRANSACTIONS times one at a time with each latency taken. Prints one line:
  RESULT pymodbus <queued/s> <single/s> <median us> <p99 us> <CPU us a transaction: queued> <single>
                  <failed> <sleeps a transaction: queued> <single>
"""
import resource
import sys
import time

from pymodbus.client import ModbusSerialClient


def usage():
    now = resource.getrusage(resource.RUSAGE_SELF)
    return now.ru_utime + now.ru_stime, now.ru_nvcsw


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(int(p * (len(values) - 1) + 0.5), len(values) - 1)]


def main():
    port, count, transactions = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    client = ModbusSerialClient(port, baudrate=115200, bytesize=8, parity="E", stopbits=1, timeout=1, retries=0,
                                # strict sets an inter-byte timeout that a pseudo-terminal refuses
                                strict=False)
    if not client.connect():
        print(f"pymodbus peer: cannot open {port}", file=sys.stderr)
        return 2
    failed = 0

    def read():
        nonlocal failed
        reply = client.read_holding_registers(0, count, slave=1)
        if reply.isError() or len(reply.registers) != count:
            failed += 1

    cpu0, sleeps0 = usage()
    start = time.monotonic()
    for _ in range(transactions):
        read()
    queued = transactions / (time.monotonic() - start)
    cpu1, sleeps1 = usage()

    latencies = []
    start = time.monotonic()
    for _ in range(transactions):
        t0 = time.monotonic()
        read()
        latencies.append((time.monotonic() - t0) * 1e6)
    single = transactions / (time.monotonic() - start)
    cpu2, sleeps2 = usage()
    client.close()
    print(f"RESULT pymodbus {queued:.1f} {single:.1f} {percentile(latencies, 0.5):.1f} "
          f"{percentile(latencies, 0.99):.1f} {(cpu1 - cpu0) * 1e6 / transactions:.1f} "
          f"{(cpu2 - cpu1) * 1e6 / transactions:.1f} {failed} "
          f"{(sleeps1 - sleeps0) / transactions:.2f} {(sleeps2 - sleeps1) / transactions:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
