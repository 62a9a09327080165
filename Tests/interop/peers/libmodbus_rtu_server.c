/* A libmodbus RTU server for the client's interoperability tests.
 *
 * Usage: libmodbus_rtu_server DEVICE SERVER_ADDRESS
 *
 * Holds 100 items of each kind at addresses 0..99: coils and holding registers start at 0,
 * discrete input A is on when A is a multiple of 3, input register A holds 2000 + A. Serves
 * what libmodbus serves (0x01-0x06, 0x0F, 0x10, 0x11, 0x16, 0x17); an address outside the map
 * is answered with exception 2.
 *
 * Prints "READY" once it listens. Runs until standard input reaches its end or SIGTERM comes,
 * then exits with 0; 2 when it cannot start.
 */
#include <errno.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define ITEMS 100

static volatile sig_atomic_t Stop = 0;

static void OnTerm(int Signal) {
  (void)Signal;
  Stop = 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DEVICE SERVER_ADDRESS\n", argv[0]);
    return 2;
  }
  struct sigaction Action;
  memset(&Action, 0, sizeof Action);
  Action.sa_handler = OnTerm;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGTERM, &Action, NULL);

  modbus_t *Ctx = modbus_new_rtu(argv[1], 19200, 'N', 8, 1);
  modbus_mapping_t *Map = modbus_mapping_new(ITEMS, ITEMS, ITEMS, ITEMS);
  if (Ctx == NULL || Map == NULL) {
    fprintf(stderr, "cannot set up: %s\n", modbus_strerror(errno));
    return 2;
  }
  for (int A = 0; A < ITEMS; ++A) {
    Map->tab_input_bits[A] = A % 3 == 0;
    Map->tab_input_registers[A] = (uint16_t)(2000 + A);
  }
  if (modbus_set_slave(Ctx, atoi(argv[2])) != 0 || modbus_connect(Ctx) != 0) {
    fprintf(stderr, "cannot open %s: %s\n", argv[1], modbus_strerror(errno));
    modbus_mapping_free(Map);
    modbus_free(Ctx);
    return 2;
  }
  printf("READY\n");
  fflush(stdout);

  uint8_t Query[MODBUS_RTU_MAX_ADU_LENGTH];
  while (!Stop) {
    /* A bounded wait, so that a SIGTERM arriving just before it is seen soon after. */
    struct pollfd Fds[2] = {{modbus_get_socket(Ctx), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int Ready = poll(Fds, 2, 200);
    if (Ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (Fds[1].revents != 0) {
      char Ignored[64];
      if (read(STDIN_FILENO, Ignored, sizeof Ignored) <= 0) break;
    }
    if (Fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      /* The line went away: nothing more will come. */
      if (!(Fds[0].revents & POLLIN)) break;
    }
    if (Fds[0].revents & POLLIN) {
      const int Length = modbus_receive(Ctx, Query);
      /* Bad frames are dropped; libmodbus has flushed the line already. */
      if (Length > 0) modbus_reply(Ctx, Query, Length, Map);
    }
  }

  modbus_close(Ctx);
  modbus_free(Ctx);
  modbus_mapping_free(Map);
  return 0;
}
