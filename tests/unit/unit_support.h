// Helpers the unit tests of request handling and answers share beyond
// tests/support: the leading bytes built in an answer record, a data
// directory opened as the server opens its own, the writes of a function to
// a socket, and running code that ends the process in a forked child.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/error_state.h"
#include "core/settings.h"
#include "request/connection.h"
#include "response/answer.h"
#include "response/transmit.h"
#include "support.h"

namespace unit {

// The leading bytes built so far in answer (the header block, and an error
// page).
inline std::string answer_string(const shelfd::answer_record& answer) {
    const shelfd::text_buffer& text = answer.leading;
    if (text.data == nullptr) return std::string();
    return std::string(text.data, text.length);
}

// Leaves the error state, which the server never does; tests end it by hand.
inline void clear_error_state() {
    free(shelfd::error_state_text);
    shelfd::error_state_text = nullptr;
}

// Replaces the value of the "Date:" line with "*": the only line of a header
// block that changes from run to run.
inline std::string mask_date(std::string block) {
    size_t start = block.find("\r\nDate: ");
    if (start == std::string::npos) return block;
    start += 8;
    size_t end = block.find("\r\n", start);
    if (end == std::string::npos) return block;
    return block.substr(0, start) + "*" + block.substr(end);
}

// The value of the header line starting with name (e.g. "Date: "), or "".
inline std::string header_value(const std::string& block, const std::string& name) {
    size_t start = block.find("\r\n" + name);
    if (start == std::string::npos) return std::string();
    start += 2 + name.size();
    size_t end = block.find("\r\n", start);
    return block.substr(start, end - start);
}

// A fresh temporary data directory, opened as start-up opens the server's
// (the descriptor lives as long as this); tests name their files in it with
// at() and serve it through config().
class temp_data_dir {
public:
    temp_data_dir() : fd_(open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~temp_data_dir() {
        if (fd_ >= 0) close(fd_);
    }
    temp_data_dir(const temp_data_dir&) = delete;
    temp_data_dir& operator=(const temp_data_dir&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The full name of name inside the directory.
    std::string at(const std::string& name) const { return dir_.path() + "/" + name; }
    // The settings' defaults, serving this directory.
    shelfd::server_config config() const {
        shelfd::server_config config;
        config.data_dir = dir_.path().c_str();
        config.data_dir_fd = fd_;
        return config;
    }

private:
    test_support::temp_dir dir_{"shelfd-unit"};
    int fd_;
};

// What a client saw of one connection: the writes, and for a forked child
// how it ended.
struct client_view {
    std::vector<std::string> writes;  // with SOCK_SEQPACKET: one entry per write
    int exit_status = -1;             // -1 when a child did not exit normally

    std::string all() const {
        std::string joined;
        for (const std::string& w : writes) joined += w;
        return joined;
    }
};

// Reads every record (SOCK_SEQPACKET) or piece (SOCK_STREAM) from fd until
// the other side is closed.
inline std::vector<std::string> read_until_closed(int fd) {
    std::vector<std::string> writes;
    std::vector<char> buffer(1 << 18);
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        writes.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
    return writes;
}

// A socket pair standing for one client connection, for code that returns
// normally: the server's end goes into the connection's fd; a thread reads the
// client's end, so no write can block however much is sent. With
// SOCK_SEQPACKET every write arrives as one record, so the tests see how an
// answer was cut into writes.
class client_socket {
public:
    explicit client_socket(int type = SOCK_SEQPACKET) {
        if (socketpair(AF_UNIX, type, 0, pair_) != 0) {
            ADD_FAILURE() << "socketpair: " << strerror(errno);
            pair_[0] = pair_[1] = -1;
            return;
        }
        reader_ = std::thread([this] { view_.writes = read_until_closed(pair_[0]); });
    }
    ~client_socket() { finish(); }
    client_socket(const client_socket&) = delete;
    client_socket& operator=(const client_socket&) = delete;

    // The server's end.
    int fd() const { return pair_[1]; }

    // Closes the server's end and returns everything the client received.
    const client_view& finish() {
        if (pair_[1] >= 0) {
            close(pair_[1]);
            pair_[1] = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (pair_[0] >= 0) {
            close(pair_[0]);
            pair_[0] = -1;
        }
        return view_;
    }

private:
    int pair_[2] = {-1, -1};
    std::thread reader_;
    client_view view_;
};

// What a client sees of a built answer, transmitted as the child sends it
// under config.
inline client_view transmitted(shelfd::answer_record& answer,
                               const shelfd::server_config& config = shelfd::server_config{}) {
    client_socket client;
    shelfd::transmission out = shelfd::transmission_for(client.fd(), config);
    shelfd::transmit_answer(out, answer);
    return client.finish();
}

// Runs body in a forked child, for code that ends the process. body gets the
// server's end of a socket pair of the given type; input is sent to it and
// the sending side shut. Collects everything the child writes until it exits
// (with status 0 when body returns).
inline client_view run_in_child(const std::function<void(int fd)>& body, const std::string& input = "",
                                int socket_type = SOCK_SEQPACKET) {
    client_view result;
    int pair[2];
    if (socketpair(AF_UNIX, socket_type, 0, pair) != 0) {
        ADD_FAILURE() << "socketpair: " << strerror(errno);
        return result;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(pair[0]);
        close(pair[1]);
        return result;
    }
    if (pid == 0) {
        close(pair[0]);
        body(pair[1]);
        _exit(0);
    }
    close(pair[1]);
    if (!input.empty() &&
        write(pair[0], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "could not send the input";
    shutdown(pair[0], SHUT_WR);
    result.writes = read_until_closed(pair[0]);
    close(pair[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ADD_FAILURE() << "the child was ended by signal " << WTERMSIG(status);
    return result;
}

}  // namespace unit
