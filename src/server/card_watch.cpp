#include "server/card_watch.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shelfd {

int watch_fd = -1;
int mounts_fd = -1;

// What the data directory is, to tell after a change of the mount table
// whether its name still leads to it.
static dev_t data_dir_device = 0;
static ino_t data_dir_inode = 0;

// Opens the mount table when the server holds its data directory open: a
// lazy unmount sends the watch nothing while the directory is held (its
// file system stays alive for it).
static void watch_mounts(const server_config& config) {
    struct stat held;
    if (config.data_dir_fd < 0 || fstat(config.data_dir_fd, &held) != 0) return;
    // A name the system cannot look up whole would look unmounted at once.
    if (strlen(config.data_dir) >= PATH_MAX) return;
    data_dir_device = held.st_dev;
    data_dir_inode = held.st_ino;
    mounts_fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

// True when the data directory's name no longer leads to the directory the
// server holds: its file system was unmounted, or another mounted there.
static bool data_dir_unmounted(const char* data_dir) {
    struct stat now;
    return stat(data_dir, &now) != 0 || now.st_dev != data_dir_device || now.st_ino != data_dir_inode;
}

void create_watch(const server_config& config) {
    // IN_UNMOUNT (followed by IN_IGNORED) comes when the file system goes
    // while nothing holds it.
    watch_fd = inotify_init();
    if (watch_fd >= 0) inotify_add_watch(watch_fd, config.data_dir, IN_DELETE | IN_MOVED_FROM | IN_UNMOUNT);
    watch_mounts(config);
}

bool card_is_gone(const server_config& config, bool watch_ready, bool mounts_changed) {
    return watch_ready || (mounts_changed && data_dir_unmounted(config.data_dir));
}

}  // namespace shelfd
