/* A libmodbus RTU client that runs every command the Vantrel server supports against it, and
 * the refusals it must answer with exceptions.
 *
 * Usage: libmodbus_rtu_client DEVICE SERVER_ADDRESS
 *
 * The server it talks to holds items 0..99 of each kind: coils and holding registers are
 * read/write and start at 0, holding register values above 60000 are refused as illegal values,
 * discrete input A is on when A is even, input register A holds 1000 + A.
 *
 * Prints "PASS <check>" or "FAIL <check>: <details>" per check; exits 0 when all passed.
 */
#include <errno.h>
#include <modbus/modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Failures = 0;

static void Report(const char *Check, int Ok, const char *Details) {
  if (Ok) {
    printf("PASS %s\n", Check);
  } else {
    printf("FAIL %s: %s\n", Check, Details);
    ++Failures;
  }
  fflush(stdout);
}

static void ExpectCount(const char *Check, int Rc, int Expected) {
  char Details[160];
  snprintf(Details, sizeof Details, "returned %d, expected %d (%s)", Rc, Expected,
           Rc < 0 ? modbus_strerror(errno) : "no error");
  Report(Check, Rc == Expected, Details);
}

static void ExpectException(const char *Check, int Rc, int ExpectedErrno) {
  const int Error = errno;
  char Details[160];
  snprintf(Details, sizeof Details, "returned %d, errno %d (%s), expected errno %d", Rc, Error, modbus_strerror(Error),
           ExpectedErrno);
  Report(Check, Rc == -1 && Error == ExpectedErrno, Details);
}

static void ExpectRegisters(const char *Check, const uint16_t *Got, const uint16_t *Expected, int Count) {
  char Details[160] = "values differ";
  int Ok = 1;
  for (int I = 0; I < Count; ++I) {
    if (Got[I] != Expected[I]) {
      snprintf(Details, sizeof Details, "item %d is %u, expected %u", I, Got[I], Expected[I]);
      Ok = 0;
      break;
    }
  }
  Report(Check, Ok, Details);
}

static void ExpectBits(const char *Check, const uint8_t *Got, const uint8_t *Expected, int Count) {
  char Details[160] = "values differ";
  int Ok = 1;
  for (int I = 0; I < Count; ++I) {
    if (Got[I] != Expected[I]) {
      snprintf(Details, sizeof Details, "bit %d is %u, expected %u", I, Got[I], Expected[I]);
      Ok = 0;
      break;
    }
  }
  Report(Check, Ok, Details);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DEVICE SERVER_ADDRESS\n", argv[0]);
    return 2;
  }
  modbus_t *Ctx = modbus_new_rtu(argv[1], 19200, 'N', 8, 1);
  if (Ctx == NULL) {
    fprintf(stderr, "modbus_new_rtu: %s\n", modbus_strerror(errno));
    return 2;
  }
  modbus_set_slave(Ctx, atoi(argv[2]));
  modbus_set_response_timeout(Ctx, 2, 0);
  if (modbus_connect(Ctx) == -1) {
    fprintf(stderr, "modbus_connect: %s\n", modbus_strerror(errno));
    modbus_free(Ctx);
    return 2;
  }

  uint16_t Regs[128];
  uint8_t Bits[128];
  int Rc;

  /* Holding registers: multiple and single writes, read back. */
  const uint16_t Written[3] = {111, 222, 333};
  ExpectCount("write multiple registers", modbus_write_registers(Ctx, 10, 3, Written), 3);
  Rc = modbus_read_registers(Ctx, 10, 3, Regs);
  ExpectCount("read holding registers", Rc, 3);
  if (Rc == 3) ExpectRegisters("holding registers read back", Regs, Written, 3);
  ExpectCount("write single register", modbus_write_register(Ctx, 20, 4242), 1);
  Rc = modbus_read_registers(Ctx, 20, 1, Regs);
  const uint16_t Single[1] = {4242};
  if (Rc == 1) ExpectRegisters("single register read back", Regs, Single, 1);

  /* Coils: multiple and single writes, read back. */
  const uint8_t Pattern[10] = {1, 0, 1, 0, 0, 0, 0, 1, 0, 1};
  ExpectCount("write multiple coils", modbus_write_bits(Ctx, 0, 10, Pattern), 10);
  ExpectCount("write single coil", modbus_write_bit(Ctx, 1, 1), 1);
  Rc = modbus_read_bits(Ctx, 0, 10, Bits);
  ExpectCount("read coils", Rc, 10);
  const uint8_t Coils[10] = {1, 1, 1, 0, 0, 0, 0, 1, 0, 1};
  if (Rc == 10) ExpectBits("coils read back", Bits, Coils, 10);

  /* Read-only items. */
  Rc = modbus_read_input_bits(Ctx, 0, 5, Bits);
  ExpectCount("read discrete inputs", Rc, 5);
  const uint8_t Inputs[5] = {1, 0, 1, 0, 1};
  if (Rc == 5) ExpectBits("discrete input values", Bits, Inputs, 5);
  Rc = modbus_read_input_registers(Ctx, 98, 2, Regs);
  ExpectCount("read input registers", Rc, 2);
  const uint16_t InputRegs[2] = {1098, 1099};
  if (Rc == 2) ExpectRegisters("input register values", Regs, InputRegs, 2);

  /* Refusals. */
  uint8_t Id[64];
  Rc = modbus_report_slave_id(Ctx, (int)sizeof Id, Id);
  ExpectException("unsupported function gives code 1", Rc, EMBXILFUN);
  Rc = modbus_read_registers(Ctx, 500, 1, Regs);
  ExpectException("unknown address gives code 2", Rc, EMBXILADD);
  Rc = modbus_read_input_registers(Ctx, 99, 2, Regs);
  ExpectException("range past the last item gives code 2", Rc, EMBXILADD);
  Rc = modbus_write_register(Ctx, 21, 60001);
  ExpectException("refused value gives code 3", Rc, EMBXILVAL);

  /* libmodbus will not send a count over its limits itself: a raw query does. */
  const uint8_t TooMany[6] = {(uint8_t)atoi(argv[2]), 0x03, 0x00, 0x00, 0x00, 126};
  uint8_t Reply[MODBUS_RTU_MAX_ADU_LENGTH];
  Rc = modbus_send_raw_request(Ctx, TooMany, 6);
  if (Rc > 0) Rc = modbus_receive_confirmation(Ctx, Reply);
  {
    char Details[160];
    snprintf(Details, sizeof Details, "returned %d, reply %02X %02X %02X", Rc, Rc > 2 ? Reply[0] : 0,
             Rc > 2 ? Reply[1] : 0, Rc > 2 ? Reply[2] : 0);
    Report("count out of range gives code 3", Rc >= 3 && Reply[1] == 0x83 && Reply[2] == 3, Details);
  }

  modbus_close(Ctx);
  modbus_free(Ctx);
  printf("%s\n", Failures == 0 ? "ALL PASSED" : "SOME FAILED");
  return Failures == 0 ? 0 : 1;
}
