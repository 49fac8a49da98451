#include "server/card_watch.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "platform/platform.h"

namespace shelfd {

int watch_fd = -1;
int mounts_fd = -1;

// What the data directory is, to tell after a change of the mount table, or
// a move of the directory or of a folder above it, whether its name still
// leads to it.
static bool data_dir_known = false;
static dev_t data_dir_device = 0;
static ino_t data_dir_inode = 0;
// The watch of the data directory itself (the others are folders above it).
static int data_dir_watch = -1;

// Bytes read from the watch at a time: room for many events (the names of
// those on the data directory are at most NAME_MAX bytes).
constexpr size_t watch_buffer_size = 16 * (sizeof(struct inotify_event) + NAME_MAX + 1);

// Remembers the device and inode of the data directory the server holds.
static void remember_data_dir(const server_config& config) {
    struct stat held;
    if (config.data_dir_fd < 0 || platform::fstat(config.data_dir_fd, &held) != 0) return;
    // A name the system cannot look up whole would look gone at once.
    if (strlen(config.data_dir) >= PATH_MAX) return;
    data_dir_device = held.st_dev;
    data_dir_inode = held.st_ino;
    data_dir_known = true;
}

// Watches every folder above the data directory (but the root) for a move
// of its own: renaming the data directory's parent sends the directory's
// own watch nothing. The parent is watched for its entries going away too:
// the directory's own watch hears of its removal only once nothing holds it,
// and the server holds it open. A folder that cannot be watched (not
// readable, as above an app's storage) is passed over.
static void watch_folders_above(const char* data_dir) {
    char path[PATH_MAX];
    size_t length = strlen(data_dir);
    memcpy(path, data_dir, length + 1);
    // A trailing slash names no further folder.
    while (length > 1 && path[length - 1] == '/') path[--length] = '\0';
    char* last = strrchr(path, '/');
    if (last == nullptr) return;
    for (char* slash = strchr(path + 1, '/'); slash != nullptr && slash < last; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        platform::watch_add(watch_fd, path, IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
        *slash = '/';
    }
    // The parent's name ends at the last slash, or keeps it when it is "/".
    last[last == path ? 1 : 0] = '\0';
    platform::watch_add(watch_fd, path, IN_DELETE | IN_MOVED_FROM | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
}

// True when the data directory's name no longer leads to the directory the
// server holds: its file system was unmounted, or another mounted there, or
// the directory (or a folder above it) was moved or removed.
static bool data_dir_moved(const char* data_dir) {
    if (!data_dir_known) return true;
    struct stat now;
    return platform::stat(data_dir, &now) != 0 || now.st_dev != data_dir_device || now.st_ino != data_dir_inode;
}

void create_watch(const server_config& config) {
    // IN_UNMOUNT (followed by IN_IGNORED) comes when the file system goes
    // while nothing holds it; IN_MOVE_SELF and IN_DELETE_SELF when the
    // directory itself is renamed or removed.
    watch_fd = platform::watch_start(0);
    if (watch_fd >= 0)
        data_dir_watch = platform::watch_add(watch_fd, config.data_dir,
                                             IN_DELETE | IN_MOVED_FROM | IN_UNMOUNT | IN_MOVE_SELF | IN_DELETE_SELF);
    remember_data_dir(config);
    if (!data_dir_known) return;
    if (watch_fd >= 0) watch_folders_above(config.data_dir);
    // A lazy unmount sends the watch nothing while the directory is held
    // (its file system stays alive for it): the mount table tells that
    // something changed.
    mounts_fd = platform::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

// What the events waiting on the watch say.
enum class watch_news {
    entry_gone,     // an entry of the data directory went away, or its file system
    name_to_check,  // the directory or a folder above it moved or went
};

// Reads the events waiting on the watch (it was readable: the read does not
// block; more than fit stay readable for the next wait).
static watch_news read_watch() {
    alignas(struct inotify_event) char buffer[watch_buffer_size];
    long length = platform::read(watch_fd, buffer, sizeof buffer);
    // Unreadable: the events cannot be told apart, and one may be an entry.
    if (length <= 0) return watch_news::entry_gone;
    watch_news news = watch_news::name_to_check;
    for (long at = 0; at < length;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        bool own_entry = event->wd == data_dir_watch && (event->mask & (IN_DELETE | IN_MOVED_FROM | IN_UNMOUNT)) != 0;
        // Events were lost: one of them may have been an entry.
        if (own_entry || (event->mask & IN_Q_OVERFLOW) != 0) news = watch_news::entry_gone;
        at += static_cast<long>(sizeof(struct inotify_event) + event->len);
    }
    return news;
}

bool card_is_gone(const server_config& config, bool watch_ready, bool mounts_changed) {
    if (watch_ready && read_watch() == watch_news::entry_gone) return true;
    return (watch_ready || mounts_changed) && data_dir_moved(config.data_dir);
}

}  // namespace shelfd
