/* A libmodbus Modbus TCP client for the gateway's tests.
 *
 * Usage: libmodbus_tcp_client HOST PORT UNIT REPEAT STEP...
 *
 * Runs the steps REPEAT times and prints one line per step of the first round ("rh 0: 1 2 3",
 * "rh 150: error Illegal data address"), and at the end "done ROUNDS errors N" (N counts the
 * steps of every round that failed). Steps:
 *   rh:START:COUNT  ri:START:COUNT  rc:START:COUNT   read holding/input registers, coils
 *   wr:ADDRESS:VALUE  wc:ADDRESS:0|1                  write a register, a coil
 *   wm:ADDRESS:VALUE  write VALUE and VALUE+1 to two registers (0x10)
 *   rw:ADDRESS:VALUE  write VALUE to the register and read it and the next one (0x17)
 *   cycle:ADDRESS:BASE   write BASE+round to the register and read it back (a mismatch fails)
 *   u:UNIT            the unit of the steps after it
 * libmodbus itself checks that each reply carries its request's transaction id.
 */
#include <errno.h>
#include <modbus/modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Step(modbus_t *Ctx, const char *Text, int Round, int Print) {
  char Kind[16] = "";
  int A = 0, B = 0;
  if (sscanf(Text, "%15[a-z]:%d:%d", Kind, &A, &B) < 2) {
    fprintf(stderr, "bad step %s\n", Text);
    exit(2);
  }
  uint16_t Regs[125];
  uint8_t Bits[2000];
  char Line[1024];
  int Got = -1;
  int Length = snprintf(Line, sizeof Line, "%s %d:", Kind, A);
  if (strcmp(Kind, "u") == 0) return modbus_set_slave(Ctx, A) == 0 ? 0 : 1;
  if (strcmp(Kind, "rh") == 0 || strcmp(Kind, "ri") == 0) {
    Got =
        strcmp(Kind, "rh") == 0 ? modbus_read_registers(Ctx, A, B, Regs) : modbus_read_input_registers(Ctx, A, B, Regs);
    for (int I = 0; I < Got && Length < 900; ++I)
      Length += snprintf(Line + Length, sizeof Line - Length, " %u", Regs[I]);
  } else if (strcmp(Kind, "rc") == 0) {
    Got = modbus_read_bits(Ctx, A, B, Bits);
    for (int I = 0; I < Got && Length < 900; ++I)
      Length += snprintf(Line + Length, sizeof Line - Length, " %u", Bits[I]);
  } else if (strcmp(Kind, "wr") == 0) {
    Got = modbus_write_register(Ctx, A, (uint16_t)B);
    if (Got == 1) snprintf(Line + Length, sizeof Line - Length, " ok");
  } else if (strcmp(Kind, "wc") == 0) {
    Got = modbus_write_bit(Ctx, A, B);
    if (Got == 1) snprintf(Line + Length, sizeof Line - Length, " ok");
  } else if (strcmp(Kind, "wm") == 0) {
    const uint16_t Values[2] = {(uint16_t)B, (uint16_t)(B + 1)};
    Got = modbus_write_registers(Ctx, A, 2, Values);
    if (Got == 2) snprintf(Line + Length, sizeof Line - Length, " ok");
  } else if (strcmp(Kind, "rw") == 0) {
    const uint16_t Value = (uint16_t)B;
    Got = modbus_write_and_read_registers(Ctx, A, 1, &Value, A, 2, Regs);
    for (int I = 0; I < Got && Length < 900; ++I)
      Length += snprintf(Line + Length, sizeof Line - Length, " %u", Regs[I]);
  } else if (strcmp(Kind, "cycle") == 0) {
    const uint16_t Value = (uint16_t)(B + Round);
    Got = modbus_write_register(Ctx, A, Value);
    if (Got == 1) Got = modbus_read_registers(Ctx, A, 1, Regs);
    if (Got == 1 && Regs[0] != Value) {
      snprintf(Line + Length, sizeof Line - Length, " MISMATCH %u for %u", Regs[0], Value);
      if (Print) printf("%s\n", Line);
      return 1;
    }
    if (Got == 1) snprintf(Line + Length, sizeof Line - Length, " ok");
  } else {
    fprintf(stderr, "bad step %s\n", Text);
    exit(2);
  }
  if (Got < 0) snprintf(Line + Length, sizeof Line - Length, " error %s", modbus_strerror(errno));
  if (Print || Got < 0) printf("%s\n", Line);
  return Got < 0;
}

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s HOST PORT UNIT REPEAT STEP...\n", argv[0]);
    return 2;
  }
  modbus_t *Ctx = modbus_new_tcp(argv[1], atoi(argv[2]));
  if (Ctx == NULL || modbus_set_slave(Ctx, atoi(argv[3])) != 0 || modbus_connect(Ctx) != 0) {
    printf("cannot connect: %s\n", modbus_strerror(errno));
    return 2;
  }
  modbus_set_response_timeout(Ctx, 5, 0);
  const int Rounds = atoi(argv[4]);
  int Errors = 0;
  for (int Round = 0; Round < Rounds; ++Round) {
    modbus_set_slave(Ctx, atoi(argv[3]));
    for (int I = 5; I < argc; ++I) Errors += Step(Ctx, argv[I], Round, Round == 0);
  }
  printf("done %d errors %d\n", Rounds, Errors);
  fflush(stdout);
  modbus_close(Ctx);
  modbus_free(Ctx);
  return 0;
}
