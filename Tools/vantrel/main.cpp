/*
 * Passes the command line to RunVantrel, whose result becomes the exit status.
 */
#include "Commands.h"

int main(int argc, char** argv) { return VantrelCli::RunVantrel(argc, argv); }
