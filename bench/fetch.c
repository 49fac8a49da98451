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
// usage: fetch PORT PATH CONNECTIONS SECONDS   (the host is 127.0.0.1)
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

static void *worker(void *unused) {
    (void)unused;
    char *buffer = malloc(BUFFER_SIZE);
    if (buffer == NULL) return NULL;
    while (now() < deadline) {
        unsigned long long bytes = 0;
        int result = fetch_once(buffer, &bytes);
        atomic_fetch_add(&total_bytes, bytes);
        atomic_fetch_add(&total_started, 1);
        if (result > 0) atomic_fetch_add(&total_complete, 1);
        if (result < 0) atomic_fetch_add(&total_errors, 1);
    }
    free(buffer);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: fetch PORT PATH CONNECTIONS SECONDS\n");
        return 2;
    }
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
