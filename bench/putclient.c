/* putclient PORT DOCUMENT ROUNDS: one client on one kept-alive connection
 * sending PUT /api/local-state with DOCUMENT, ROUNDS times, waiting for each
 * whole reply; prints each request's time in nanoseconds. Plain sockets keep
 * the client's own cost far below what it measures. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long long nowNs(void) {
  /* The monotonic clock doesn't jump when the wall time is set, so the difference of two readings
     is a true duration. */
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int writeAll(int fd, const char* p, size_t n) {
  /* One write may take only part of the bytes, so p and n move on by what was taken until nothing
     is left. */
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Reads one reply: the head, then Content-Length bytes of body. */
static int readReply(int fd, int* status) {
  static char buf[65536];
  size_t have = 0;
  char* end = NULL;
  while (!end) {
    /* A head that fills all 65536 bytes without ending counts as a failure. */
    if (have == sizeof buf) return -1;
    ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n <= 0) return -1;
    have += (size_t)n;
    /* The search restarts at the front of the buffer, so a blank line split between two reads is
       still found. */
    end = memmem(buf, have, "\r\n\r\n", 4);
  }
  *status = atoi(buf + 9);
  size_t head = (size_t)(end - buf) + 4;
  size_t body = 0;
  /* Only the head is searched, so the same text in a body can't match; with neither spelling
     present the body counts as empty. */
  char* cl = memmem(buf, head, "Content-Length:", 15);
  if (!cl) cl = memmem(buf, head, "content-length:", 15);
  if (cl) body = (size_t)strtoul(cl + 15, NULL, 10);
  /* `have` already counts body bytes that came with the head: with a head of 100, a body of 50 and
     120 read, 30 are still due. They overwrite the buffer, since only their number matters. */
  while (have < head + body) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return -1;
    have += (size_t)n;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: putclient PORT DOCUMENT ROUNDS\n");
    return 2;
  }
  int port = atoi(argv[1]);
  FILE* f = fopen(argv[2], "rb");
  if (!f) return 1;
  static char doc[1 << 20];
  size_t len = fread(doc, 1, sizeof doc, f);
  fclose(f);
  static char req[(1 << 20) + 512];
  int head = snprintf(req, 512,
                      "PUT /api/local-state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      "Content-Type: application/json\r\nContent-Length: %zu\r\n\r\n",
                      port, len);
  memcpy(req + head, doc, len);
  size_t total = (size_t)head + len;

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  /* Without this, Nagle's algorithm could hold back a request's last small segment until earlier
     data is acknowledged, and that wait would be measured too. */
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("putclient: connect");
    return 1;
  }
  int rounds = atoi(argv[3]);
  for (int i = 0; i < rounds; i++) {
    long long start = nowNs();
    int status = 0;
    if (writeAll(fd, req, total) != 0 || readReply(fd, &status) != 0) {
      fprintf(stderr, "putclient: connection failed\n");
      return 1;
    }
    /* Taken before the status check and the printing, so neither counts; connecting was done
       before the first round. */
    long long took = nowNs() - start;
    if (status != 200) {
      fprintf(stderr, "putclient: status %d\n", status);
      return 1;
    }
    printf("%lld\n", took);
  }
  close(fd);
  return 0;
}
