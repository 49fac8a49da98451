// Load client for the large-file workload: CONNECTIONS threads, each fetching
// PATH again and again (one connection per request, "Connection: close") for
// SECONDS, reading with a 1 MiB buffer so that the client is not what limits
// the rate. Bytes of an answer cut off by the end of the run count too.
// Prints one line for bench/run.sh:
//   BENCH requests=N started=N duration_us=N bytes=N errors=N
// requests counts the answers read to their end (the server closed the
// connection) within the run; started also counts the one each thread had
// under way when the run ended. A request counts as an error when the answer
// does not start with a 2xx status line or the connection fails. Built -O2 -pthread by bench/run.sh.
//
// With KEEP (a fifth argument "keep") each thread keeps its connection: no
// "Connection: close", each answer read to the end its Content-Length gives,
// and the next request on the same connection (a new one only when the
// server closed it).
//
// usage: fetch PORT PATH CONNECTIONS SECONDS [keep]   (the host is 127.0.0.1)
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BUFFER_SIZE (1 << 20)

static int port;
static const char *path;
static double deadline;
static int keep_alive;
static atomic_ullong total_bytes, total_started, total_complete, total_errors;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// One request: 1 when read to its end, 0 when cut off by the end of the
// run, -1 when it failed.
static int fetch_once(char *buffer, unsigned long long *bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A receive timeout, so that a stuck server cannot hold the run.
    struct timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    char request[1024];
    int length = snprintf(request, sizeof request,
                          "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n", path, port);
    if (write(fd, request, (size_t)length) != length) {
        close(fd);
        return -1;
    }
    int ok = 0, first = 1, result = -1;
    for (;;) {
        ssize_t n = read(fd, buffer, BUFFER_SIZE);
        if (n == 0) {
            result = ok ? 1 : -1;
            break;
        }
        if (n < 0) break;
        if (first) {
            ok = n >= 12 && memcmp(buffer, "HTTP/1.", 7) == 0 && buffer[9] == '2';
            first = 0;
        }
        *bytes += (unsigned long long)n;
        if (now() >= deadline) {
            result = ok ? 0 : -1;
            break;
        }
    }
    close(fd);
    return result;
}

static int connect_to_server(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request on a kept connection (*fd, opened when -1, closed and set to
// -1 when the answer cannot be read whole): as fetch_once. Answers are
// read one at a time (no pipelining), so nothing past the answer arrives.
static int fetch_kept(int *fd, char *buffer, unsigned long long *bytes) {
    if (*fd < 0 && (*fd = connect_to_server()) < 0) return -1;
    char request[1024];
    int length = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", path, port);
    if (write(*fd, request, (size_t)length) != length) goto failed;
    size_t got = 0;
    char *end = NULL;
    while (end == NULL) {
        ssize_t n = read(*fd, buffer + got, BUFFER_SIZE - 1 - got);
        if (n <= 0) goto failed;
        got += (size_t)n;
        buffer[got] = '\0';
        end = strstr(buffer, "\r\n\r\n");
        if (end == NULL && got >= 65536) goto failed;
    }
    int ok = got >= 12 && memcmp(buffer, "HTTP/1.", 7) == 0 && buffer[9] == '2';
    const char *field = strcasestr(buffer, "\r\nContent-Length:");
    if (!ok || field == NULL || field > end) goto failed;
    unsigned long long body = strtoull(field + 17, NULL, 10);
    const char *closing = strcasestr(buffer, "\r\nConnection: close");
    int closes = closing != NULL && closing < end;
    unsigned long long have = got - (size_t)(end + 4 - buffer);
    *bytes += got;
    while (have < body) {
        size_t want = body - have < BUFFER_SIZE ? (size_t)(body - have) : BUFFER_SIZE;
        ssize_t n = read(*fd, buffer, want);
        if (n <= 0) goto failed;
        have += (unsigned long long)n;
        *bytes += (unsigned long long)n;
        if (now() >= deadline && have < body) goto cut;
    }
    if (closes) {
        close(*fd);
        *fd = -1;
    }
    return 1;
cut:
    close(*fd);
    *fd = -1;
    return 0;
failed:
    close(*fd);
    *fd = -1;
    return -1;
}

static void *worker(void *unused) {
    (void)unused;
    char *buffer = malloc(BUFFER_SIZE);
    if (buffer == NULL) return NULL;
    int kept = -1;
    while (now() < deadline) {
        unsigned long long bytes = 0;
        int result = keep_alive ? fetch_kept(&kept, buffer, &bytes) : fetch_once(buffer, &bytes);
        atomic_fetch_add(&total_bytes, bytes);
        atomic_fetch_add(&total_started, 1);
        if (result > 0) atomic_fetch_add(&total_complete, 1);
        if (result < 0) atomic_fetch_add(&total_errors, 1);
    }
    if (kept >= 0) close(kept);
    free(buffer);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 5 && !(argc == 6 && strcmp(argv[5], "keep") == 0)) {
        fprintf(stderr, "usage: fetch PORT PATH CONNECTIONS SECONDS [keep]\n");
        return 2;
    }
    keep_alive = argc == 6;
    port = atoi(argv[1]);
    path = argv[2];
    int connections = atoi(argv[3]);
    double seconds = atof(argv[4]);
    if (connections < 1 || connections > 256 || seconds <= 0 || seconds > 600) return 2;
    double start = now();
    deadline = start + seconds;
    pthread_t threads[256];
    for (int i = 0; i < connections; i++) pthread_create(&threads[i], NULL, worker, NULL);
    for (int i = 0; i < connections; i++) pthread_join(threads[i], NULL);
    double elapsed = now() - start;
    printf("BENCH requests=%llu started=%llu duration_us=%.0f bytes=%llu errors=%llu\n",
           (unsigned long long)total_complete, (unsigned long long)total_started, elapsed * 1e6,
           (unsigned long long)total_bytes, (unsigned long long)total_errors);
    return 0;
}
