/* A libmodbus RTU client that runs a fixed mix of requests against the libmodbus test server
 * (Tests/interop/peers/libmodbus_rtu_server.c: 100 items of each kind).
 *
 * Usage: mixed_client DEVICE SERVER_ADDRESS TRANSACTIONS PAUSE_MS
 *
 * Transaction i is, by i % 6: read 10 holding registers, read 5 input registers, write one
 * holding register, read 16 coils, write 3 holding registers, read holding register 150
 * (outside the map: exception 2). Prints "DONE transactions=N exceptions=E failures=F" and
 * exits 0 when every transaction got its expected answer.
 */
#include <errno.h>
#include <modbus/modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s DEVICE SERVER_ADDRESS TRANSACTIONS PAUSE_MS\n", argv[0]);
    return 2;
  }
  const int Transactions = atoi(argv[3]);
  const int PauseMs = atoi(argv[4]);
  modbus_t *Ctx = modbus_new_rtu(argv[1], 19200, 'N', 8, 1);
  if (Ctx == NULL || modbus_set_slave(Ctx, atoi(argv[2])) != 0 || modbus_connect(Ctx) != 0) {
    fprintf(stderr, "cannot open %s: %s\n", argv[1], modbus_strerror(errno));
    return 2;
  }
  modbus_set_response_timeout(Ctx, 1, 0);
  int Exceptions = 0, Failures = 0;
  uint16_t Registers[16];
  uint8_t Bits[16];
  for (int I = 0; I < Transactions; ++I) {
    int Rc = -1;
    switch (I % 6) {
      case 0:
        Rc = modbus_read_registers(Ctx, 0, 10, Registers) == 10;
        break;
      case 1:
        Rc = modbus_read_input_registers(Ctx, 0, 5, Registers) == 5;
        break;
      case 2:
        Rc = modbus_write_register(Ctx, I % 100, (uint16_t)I) == 1;
        break;
      case 3:
        Rc = modbus_read_bits(Ctx, 0, 16, Bits) == 16;
        break;
      case 4: {
        const uint16_t Values[3] = {(uint16_t)I, (uint16_t)(I + 1), (uint16_t)(I + 2)};
        Rc = modbus_write_registers(Ctx, 20, 3, Values) == 3;
        break;
      }
      case 5:
        Rc = modbus_read_registers(Ctx, 150, 1, Registers) == -1 && errno == EMBXILADD;
        Exceptions += Rc;
        break;
    }
    if (!Rc) ++Failures;
    if (PauseMs > 0) usleep((useconds_t)PauseMs * 1000);
  }
  printf("DONE transactions=%d exceptions=%d failures=%d\n", Transactions, Exceptions, Failures);
  modbus_close(Ctx);
  modbus_free(Ctx);
  return Failures == 0 ? 0 : 1;
}
