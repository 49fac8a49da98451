// Upper bounds for the benchmark, built twice -static -O2 by bench/run.sh:
// with -DCEILING_FORK=1 (ceiling_fork) a server that forks one child per
// connection: accept, fork, the child reads the request head, writes one
// fixed answer with a 1 KiB body and exits; with -DCEILING_FORK=0
// (ceiling_nofork) the same in its one process. No parsing, no file access.
// With -DCEILING_LINGER=1 as well (ceiling_linger, ceiling_linger_musl) the
// child closes as shelfd does: it shuts its sending side and reads until the
// client's end (at most 2 s), so that a request the client sent meanwhile
// cannot turn the close into a reset that loses the answer's last bytes.
//
// usage: ceiling_fork|ceiling_nofork PORT [BODY_FILE]   (the body is the first 1 KiB of
// BODY_FILE, or 1 KiB of 'x'; it is read once at start-up)
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#define BODY_SIZE 1024
#ifndef CEILING_LINGER
#define CEILING_LINGER 0
#endif

static char answer[256 + BODY_SIZE];
static size_t answer_length;

static void build_answer(const char *body_file) {
    static const char head[] = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                               "Content-Length: 1024\r\nConnection: close\r\n\r\n";
    memcpy(answer, head, sizeof head - 1);
    char *body = answer + sizeof head - 1;
    memset(body, 'x', BODY_SIZE);
    if (body_file != NULL) {
        int fd = open(body_file, O_RDONLY);
        if (fd >= 0) {
            size_t got = 0;
            ssize_t n;
            while (got < BODY_SIZE && (n = read(fd, body + got, BODY_SIZE - got)) > 0) got += (size_t)n;
            close(fd);
        }
    }
    answer_length = sizeof head - 1 + BODY_SIZE;
}

static int listen_on(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr *)&address, sizeof address) != 0 || listen(fd, 1024) != 0)
        exit(1);
    return fd;
}

// Reads until the blank line that ends the head (or 4 KiB, or the end), then
// writes the answer.
static void answer_connection(int fd) {
    char head[4096];
    size_t length = 0;
    while (length < sizeof head) {
        ssize_t n = read(fd, head + length, sizeof head - length);
        if (n <= 0) return;
        length += (size_t)n;
        if (memmem(head, length, "\r\n\r\n", 4) != NULL) break;
    }
    size_t sent = 0;
    while (sent < answer_length) {
        ssize_t n = write(fd, answer + sent, answer_length - sent);
        if (n <= 0) return;
        sent += (size_t)n;
    }
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    build_answer(argc > 2 ? argv[2] : NULL);
    signal(SIGCHLD, SIG_IGN);  // the kernel reaps the children
    signal(SIGPIPE, SIG_IGN);
    int server = listen_on(atoi(argv[1]));
#if CEILING_LINGER
    // Accepted sockets take the listener's receive timeout: the close's wait.
    struct timeval close_wait = {2, 0};
    setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &close_wait, sizeof close_wait);
#endif
    for (;;) {
        int client = accept(server, NULL, NULL);
        if (client < 0) continue;
#if CEILING_FORK
        pid_t pid = fork();
        if (pid == 0) {
            close(server);
            answer_connection(client);
#if CEILING_LINGER
            shutdown(client, SHUT_WR);
            char sink[512];
            while (read(client, sink, sizeof sink) > 0) {
            }
#endif
            _exit(0);
        }
#else
        answer_connection(client);
#endif
        close(client);
    }
}
