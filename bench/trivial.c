/* The start-up reference: the least a program can do to say it is ready,
 * one line on standard error. */
#include <unistd.h>

int main(void) {
  static const char line[] = "ready\n";
  return write(2, line, sizeof line - 1) == (ssize_t)(sizeof line - 1) ? 0 : 1;
}
