/* A shared library for the loader's tests: functions whose arguments and
 * results travel every way the System V calling convention has (integer
 * and vector registers, the stack, a variadic call's vector count, a
 * result returned through memory), so that a trampoline that lost any of
 * them would give another answer. */
#include <stdarg.h>

struct ProbeTriple {
  long a, b, c;
};

/* Six integer and eight vector registers, then the stack for the rest. */
double probe_mix(int a, double b, int c, double d, int e, double f, int g, double h, int i,
                 double j, int k, double l, int m, double n, int o, double p, long q, double r) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i + 10 * j + 11 * k +
         12 * l + 13 * m + 14 * n + 15 * o + 16 * p + 17 * (double)q + 18 * r;
}

/* `count` doubles after it, in vector registers then on the stack. */
double probe_sum(int count, ...) {
  va_list list;
  va_start(list, count);
  double sum = 0;
  for (int n = 0; n < count; ++n) sum += (n + 1) * va_arg(list, double);
  va_end(list);
  return sum;
}

struct ProbeTriple probe_triple(long x) {
  struct ProbeTriple t = {x, 2 * x, 3 * x};
  return t;
}
