// Helpers shared by the unit tests of request handling and responses: a
// fresh child's state, a temporary data directory, and running code that
// writes to client_fd (or ends the process) in a forked child.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "request/request_record.h"
#include "server/error_state.h"

namespace unit {

// Frees what the request record and the error state hold and zeroes them,
// which is the state of a freshly forked child.
inline void reset_process_state() {
    free(req.request_text.data);
    free(req.response_text.data);
    req = request_record{};
    memset(&sb, 0, sizeof sb);
    free(my_err_str);
    my_err_str = nullptr;
    client_fd = -1;
}

// Restarting a buffer leaves its old block alone (a child exits soon after);
// the tests free it first so that leak checking stays meaningful.
inline void drop_response_block() {
    free(req.response_text.data);
    req.response_text = text_buffer{};
}

inline std::string response_string() {
    if (req.response_text.data == nullptr) return std::string();
    return std::string(req.response_text.data, req.response_text.length);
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

inline bool write_file(const std::string& name, const std::string& bytes) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
}

// A fresh temporary directory that becomes the working directory (the data
// directory of the server); the old working directory comes back and the
// directory is removed when this goes out of scope.
class temp_data_dir {
public:
    temp_data_dir() {
        std::error_code error;
        std::filesystem::path base = std::filesystem::temp_directory_path(error);
        if (error) base = ".";
        std::string pattern = (base / "shelfd_unit_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        old_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (old_cwd_ < 0 || chdir(path_.c_str()) != 0) path_.clear();
    }
    ~temp_data_dir() {
        if (old_cwd_ >= 0) {
            if (fchdir(old_cwd_) != 0) ADD_FAILURE() << "cannot return to the old directory";
            close(old_cwd_);
        }
        std::error_code error;
        if (!path_.empty()) std::filesystem::remove_all(path_, error);
    }
    temp_data_dir(const temp_data_dir&) = delete;
    temp_data_dir& operator=(const temp_data_dir&) = delete;

    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
    int old_cwd_ = -1;
};

struct child_result {
    std::vector<std::string> writes;  // with SOCK_SEQPACKET: one entry per write of the child
    int exit_status = -1;             // -1 when the child did not exit normally
    int signal = 0;                   // the signal that ended it, if any

    std::string all() const {
        std::string joined;
        for (const std::string& w : writes) joined += w;
        return joined;
    }
};

// Runs body in a forked child whose client_fd is one end of a socket pair of
// the given type, sends input to it and shuts the sending side, and collects
// everything the child writes until it exits (it exits with status 0 when body
// returns). With SOCK_SEQPACKET every write of the child arrives as one record,
// so the tests see how an answer was cut into writes.
inline child_result run_in_child(const std::function<void()>& body, const std::string& input = "",
                                 int socket_type = SOCK_SEQPACKET) {
    child_result result;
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
        client_fd = pair[1];
        body();
        _exit(0);
    }
    close(pair[1]);
    if (!input.empty() &&
        write(pair[0], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "could not send the input";
    shutdown(pair[0], SHUT_WR);

    std::vector<char> buffer(1 << 18);
    for (;;) {
        ssize_t n = read(pair[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.writes.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
    close(pair[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace unit
