/*
 * Starts the program with the system's start services and exits with run_program's status.
 */
#include "host/process.h"
#include "start.h"

int main() {
  auto services = host::system_start_services();
  return vornell::run_program(*services);
}
