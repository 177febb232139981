/*
 * Hands the process to the desktop run function and exits with its result.
 */
#include "desktop/run.hpp"

int main() {
  return varnel::desktop::run();
}
