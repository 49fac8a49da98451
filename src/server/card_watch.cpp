#include "server/card_watch.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "core/error_state.h"
#include "core/settings.h"
#include "platform/platform.h"

namespace shelfd {

int watch_fd = -1;
int mounts_fd = -1;

// Where the data directory is and what it is, to tell after a change of the
// mount table whether its path still leads to it.
static char* data_dir_path = nullptr;
static dev_t data_dir_device = 0;
static ino_t data_dir_inode = 0;

// Opens the mount table when the server works in its data directory: a lazy
// unmount sends the watch nothing while the server works inside the
// directory (its file system stays alive for it).
static void watch_mounts() {
    struct stat here;
    if (error_text() != nullptr || platform::stat(".", &here) != 0) return;
    data_dir_path = platform::current_dir();  // absolute: data_dir may be relative
    if (data_dir_path == nullptr) return;
    // A path the system cannot look up whole would look unmounted at once.
    if (strlen(data_dir_path) >= PATH_MAX) {
        free(data_dir_path);
        data_dir_path = nullptr;
        return;
    }
    data_dir_device = here.st_dev;
    data_dir_inode = here.st_ino;
    mounts_fd = platform::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

// True when the data directory's path no longer leads to the directory the
// server works in: its file system was unmounted, or another mounted there.
static bool data_dir_unmounted() {
    struct stat now;
    return platform::stat(data_dir_path, &now) != 0 || now.st_dev != data_dir_device || now.st_ino != data_dir_inode;
}

void create_watch() {
    // IN_UNMOUNT (followed by IN_IGNORED) comes when the file system goes
    // while nothing holds it.
    watch_fd = platform::watch_start(0);
    if (watch_fd >= 0) platform::watch_add(watch_fd, data_dir, IN_DELETE | IN_MOVED_FROM | IN_UNMOUNT);
    watch_mounts();
}

bool card_is_gone(bool watch_ready, bool mounts_changed) {
    return watch_ready || (mounts_changed && data_dir_unmounted());
}

}  // namespace shelfd
