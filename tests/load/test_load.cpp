// Many clients at once: a burst of connections over a mix of files and byte
// ranges, and idle clients that never finish their head while others are
// served. After each, the server must hold nothing more than before.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

#include "load_support.h"

namespace {

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::string summary(const std::vector<std::string>& problems, int* failures) {
    std::string out;
    *failures = 0;
    for (size_t i = 0; i < problems.size(); i++) {
        if (problems[i].empty()) continue;
        if (++*failures <= 10) out += "\n  #" + std::to_string(i) + " " + problems[i];
    }
    return out;
}

struct LoadTest : ::testing::Test {
    std::string dir;
    server_process server;
    leak_guard guard;
    std::vector<served_file> files;

    void SetUp() override {
        dir = make_temp_dir();
        // Different first offsets: a byte of the wrong file shows too.
        struct plan {
            const char* name;
            size_t size;
            size_t first;
        } plans[] = {
            {"small.bin", 1024, 7},
            {"medium.bin", 100 * 1024, (1u << 20) + 3},
            {"large.bin", 3u << 20, (1u << 28) + 11},
        };
        for (const plan& s : plans) {
            std::string bytes = offset_bytes(s.first, s.size);
            write_file(dir + "/" + s.name, bytes);
            files.push_back(memory_file(s.name, bytes));
        }
    }
    void TearDown() override {
        stop_server(&server);
        remove_tree(dir);
    }
    void start(const env_list& env = {}) {
        server_options options;
        options.data_dir = dir;
        options.extra_env = env;
        ASSERT_TRUE(start_server(&server, options));
        ASSERT_EQ(server.prefix.size(), 16u);
        // Warm up, then take the baseline.
        for (const served_file& file : files)
            ASSERT_EQ(fetch_and_check(server.port, request_for(file), whole_file(file)), "");
        guard.take_baseline(server.pid);
        ASSERT_GT(guard.base.descriptors, 0);
        ASSERT_GT(guard.base.rss_kib, 0);
    }
    std::string request_for(const served_file& file, const std::string& method = "GET",
                            const std::string& headers = "") const {
        return get_request("/" + server.prefix + "/" + file.name, method, headers);
    }
};

TEST_F(LoadTest, ABurstOfAThousandConnectionsIsAnsweredByteExact) {
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr int connections = 1000;
    constexpr int concurrency = 100;
    server_sampler sampler(server.pid, 50);
    int64_t began = monotonic_ms();
    std::atomic<int64_t> body_bytes{0};
    std::vector<std::string> problems = run_parallel(connections, concurrency, [&](int i) {
        uint64_t r = mix(static_cast<uint64_t>(i));
        const served_file& file = files[static_cast<size_t>(r % files.size())];
        r >>= 8;
        int64_t a = static_cast<int64_t>(r % static_cast<uint64_t>(file.size));
        r >>= 24;
        int64_t b = a + static_cast<int64_t>(r % static_cast<uint64_t>(file.size - a));
        r >>= 24;
        std::string request;
        expected_answer expected;
        switch (i % 7) {
        case 0:
        case 1:  // the whole file
            request = request_for(file);
            expected = whole_file(file);
            break;
        case 2:  // a closed range
            request = request_for(file, "GET", range_header(a, b));
            expected = file_range(file, a, b);
            break;
        case 3:  // an open range
            request = request_for(file, "GET", range_header(a, -1));
            expected = file_range(file, a, -1);
            break;
        case 4:  // a range past the end is cut to the file
            request = request_for(file, "GET", range_header(a, file.size + 1000));
            expected = file_range(file, a, file.size - 1);
            break;
        case 5:  // HEAD: the header block alone
            request = request_for(file, "HEAD", (r & 1) ? range_header(a, b) : "");
            expected = (r & 1) ? file_range(file, a, b, true) : whole_file(file, true);
            break;
        default:  // POST is served like GET
            request = request_for(file, "POST", range_header(a, b));
            expected = file_range(file, a, b);
            break;
        }
        body_bytes += expected.body_size;
        return fetch_and_check(server.port, request, expected, 120000);
    });
    int64_t took = monotonic_ms() - began;
    sampler.stop();
    footprint peak = sampler.peak();
    std::cout << "[ burst    ] " << connections << " connections, " << (body_bytes.load() >> 20)
              << " MiB of body in " << took << " ms; peak children " << peak.children
              << ", peak server descriptors " << peak.descriptors << " (base " << guard.base.descriptors
              << "), peak RSS " << peak.rss_kib << " KiB (base " << guard.base.rss_kib << ")\n";

    int failures;
    std::string listed = summary(problems, &failures);
    EXPECT_EQ(failures, 0) << failures << " of " << connections << " answers were wrong or missing:" << listed;
    EXPECT_GT(sampler.samples(), 0u);
    guard.expect_peak_bounded(peak, "during the burst");
    guard.expect_nothing_left("after the burst");
    // And it still serves.
    EXPECT_EQ(fetch_and_check(server.port, request_for(files[2]), whole_file(files[2])), "");
}

// Clients that connect and never finish their head each hold a child until
// the read timeout; then each gets its 408 page and its child ends, while
// clients that send whole heads are served as usual all along.
TEST_F(LoadTest, IdleClientsGetTheir408WhileOthersAreServed) {
    constexpr int timeout_seconds = 2;
    ASSERT_NO_FATAL_FAILURE(start({{"SHELFD_TIMEOUT_SECONDS", std::to_string(timeout_seconds)}}));
    constexpr int idle_count = 200;
    const std::string path = "/" + server.prefix + "/small.bin";
    // None of these holds "\r\n\r\n" or "\n\n".
    const std::string partial[] = {
        "",
        "GET /",
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n",
        "GET " + path + " HTTP/1.1\nHost: 127.0.0.1\n\r\n",
    };
    server_sampler sampler(server.pid, 50);

    struct idle_client {
        int fd = -1;
        int64_t last_sent_ms = 0;
        int64_t closed_ms = -1;
        std::string raw;
    };
    std::vector<idle_client> idle(idle_count);
    for (int i = 0; i < idle_count; i++) {
        idle[i].fd = connect_client(server.port);
        ASSERT_GE(idle[i].fd, 0) << "idle client " << i;
        const std::string& bytes = partial[i % 4];
        if (!bytes.empty()) {
            ASSERT_TRUE(send_all(idle[i].fd, bytes));
        }
        idle[i].last_sent_ms = monotonic_ms();
    }

    // Served clients meanwhile, paced so that they span the idle wait.
    std::vector<std::string> served_problems;
    std::thread traffic([&] {
        served_problems = run_parallel(400, 8, [&](int i) {
            usleep(30000);
            const served_file& file = files[static_cast<size_t>(i % 2)];  // small and medium
            std::string headers = i % 3 == 0 ? range_header(i, i + 99) : "";
            expected_answer expected = i % 3 == 0 ? file_range(file, i, i + 99) : whole_file(file);
            return fetch_and_check(server.port, request_for(file, "GET", headers), expected, 60000);
        });
    });

    // Every idle client must get its answer and the close; 60 s catch a hang.
    std::vector<int> fds;
    for (const idle_client& client : idle) fds.push_back(client.fd);
    std::vector<closed_read> reads = read_all_until_close(fds, 60000);
    for (int i = 0; i < idle_count; i++) {
        idle[i].raw = reads[static_cast<size_t>(i)].raw;
        idle[i].closed_ms = reads[static_cast<size_t>(i)].closed_ms;
    }
    traffic.join();
    sampler.stop();

    int wrong = 0;
    std::string listed;
    int64_t earliest = INT64_MAX;
    for (int i = 0; i < idle_count; i++) {
        idle_client& client = idle[i];
        close(client.fd);
        http_answer answer = parse_answer(client.raw);
        std::string why;
        if (client.closed_ms < 0)
            why = "still open after 60 s";
        else if (answer.status_line != "HTTP/1.1 408 Request Timeout")
            why = "answer '" + excerpt(client.raw, 120) + "'";
        else if (answer.body.find("No request appeared within a reasonable time period.") == std::string::npos)
            why = "408 page without its text";
        else
            earliest = std::min(earliest, client.closed_ms - client.last_sent_ms);
        if (!why.empty() && ++wrong <= 10) listed += "\n  idle client " + std::to_string(i) + ": " + why;
    }
    EXPECT_EQ(wrong, 0) << wrong << " of " << idle_count << " idle clients:" << listed;
    // Lower bound only: the silence must really have lasted the timeout
    // (a late answer on a loaded machine is fine).
    if (earliest != INT64_MAX) {
        EXPECT_GE(earliest, timeout_seconds * 1000 - 300) << "a 408 came before the timeout";
    }

    int failures;
    std::string served_list = summary(served_problems, &failures);
    EXPECT_EQ(failures, 0) << failures << " served clients failed:" << served_list;
    footprint peak = sampler.peak();
    std::cout << "[ idle     ] " << idle_count << " idle clients; peak children " << peak.children
              << "; first 408 after " << earliest << " ms of silence\n";
    guard.expect_peak_bounded(peak, "with idle clients");
    guard.expect_nothing_left("after the 408 answers");
}

}  // namespace
