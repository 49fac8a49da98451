// Runs a program under a system-call filter built as Android builds an app's:
//
//   seccomp_launcher [--allow FILE] [--enosys-above N] -- PROGRAM [ARG...]
//
// --allow FILE: the calls let through, one a line, its number first (the
//   output of syscall_filters.py); every other call is answered with
//   SECCOMP_RET_TRAP, so the process gets SIGSYS and dies of it, as an app
//   does. Without it every call is let through.
// --enosys-above N: every call numbered above N fails with ENOSYS instead,
//   as on a kernel whose last call is N (313 on x86_64: Linux 3.10).
//
// A call of another machine's convention (the arch field) is trapped too.
// The launcher sets no_new_privs first (an unprivileged process may install
// a filter only then), installs the filter and replaces itself with
// PROGRAM, which keeps the filter, and so do all the processes it starts.
// Exit status 126 when the filter cannot be installed, 127 when PROGRAM
// cannot be run.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned own_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned own_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr unsigned own_arch = AUDIT_ARCH_ARM;
#else
#error "the launcher knows no audit arch for this machine"
#endif

constexpr int exit_no_filter = 126;
constexpr int exit_no_program = 127;
// The kernel's bound on one filter program.
constexpr size_t max_instructions = BPF_MAXINSNS;

sock_filter statement(unsigned short code, unsigned k) {
    return BPF_STMT(code, k);
}

sock_filter jump(unsigned short code, unsigned k, unsigned char if_true, unsigned char if_false) {
    return BPF_JUMP(code, k, if_true, if_false);
}

// Reads the numbers that start the lines of FILE (blank lines and lines
// starting with '#' skipped); false with a message when one is no number.
bool read_allowed(const char* path, std::vector<unsigned>& numbers) {
    FILE* file = fopen(path, "r");
    if (!file) {
        fprintf(stderr, "seccomp_launcher: cannot read %s: %s\n", path, strerror(errno));
        return false;
    }
    char line[512];
    bool ok = true;
    while (ok && fgets(line, sizeof line, file)) {
        const char* start = line + strspn(line, " \t");
        if (*start == '\n' || *start == '\0' || *start == '#') continue;
        char* end = nullptr;
        errno = 0;
        unsigned long number = strtoul(start, &end, 10);
        if (end == start || errno != 0 || number > 0xffffffffUL) {
            fprintf(stderr, "seccomp_launcher: %s: not a call number: %s", path, line);
            ok = false;
        } else {
            numbers.push_back(static_cast<unsigned>(number));
        }
    }
    fclose(file);
    return ok;
}

// The filter: the arch first, then the ENOSYS bound, then the allowed
// numbers one by one (each a test and a return of its own, so every jump is
// short); whatever is left is trapped, or allowed without a list.
std::vector<sock_filter> build_filter(const std::vector<unsigned>& allowed, bool have_list, long enosys_above) {
    std::vector<sock_filter> program;
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, own_arch, 1, 0));
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (enosys_above >= 0) {
        program.push_back(jump(BPF_JMP | BPF_JGT | BPF_K, static_cast<unsigned>(enosys_above), 0, 1));
        program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
    }
    for (unsigned number : allowed) {
        program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
        program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    program.push_back(statement(BPF_RET | BPF_K, have_list ? SECCOMP_RET_TRAP : SECCOMP_RET_ALLOW));
    return program;
}

int usage() {
    fprintf(stderr, "usage: seccomp_launcher [--allow FILE] [--enosys-above N] -- PROGRAM [ARG...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned> allowed;
    bool have_list = false;
    long enosys_above = -1;
    int i = 1;
    for (; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        }
        if (strcmp(argv[i], "--allow") == 0 && i + 1 < argc) {
            if (!read_allowed(argv[++i], allowed)) return 2;
            have_list = true;
        } else if (strcmp(argv[i], "--enosys-above") == 0 && i + 1 < argc) {
            char* end = nullptr;
            enosys_above = strtol(argv[++i], &end, 10);
            if (*end != '\0' || enosys_above < 0) return usage();
        } else {
            return usage();
        }
    }
    if (i >= argc) return usage();

    std::vector<sock_filter> program = build_filter(allowed, have_list, enosys_above);
    if (program.size() > max_instructions) {
        fprintf(stderr, "seccomp_launcher: %zu instructions, more than a filter may have\n", program.size());
        return exit_no_filter;
    }
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        fprintf(stderr, "seccomp_launcher: no_new_privs: %s\n", strerror(errno));
        return exit_no_filter;
    }
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
        fprintf(stderr, "seccomp_launcher: cannot install the filter: %s\n", strerror(errno));
        return exit_no_filter;
    }
    execv(argv[i], argv + i);
    // Under the filter this message may itself be trapped; the status says it.
    fprintf(stderr, "seccomp_launcher: cannot run %s: %s\n", argv[i], strerror(errno));
    return exit_no_program;
}
