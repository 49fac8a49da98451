#include "server/card_watch.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error_state.h"
#include "core/settings.h"

namespace shelfd {

int watch_fd = -1;
int mounts_fd = -1;

// Where the data directory is and what it is, to tell after a change of the
// mount table, or a move of the directory or of a folder above it, whether
// its path still leads to it.
static char* data_dir_path = nullptr;
static dev_t data_dir_device = 0;
static ino_t data_dir_inode = 0;
// The watch of the data directory itself (the others are folders above it).
static int data_dir_watch = -1;

// Bytes read from the watch at a time: room for many events (the names of
// those on the data directory are at most NAME_MAX bytes).
constexpr size_t watch_buffer_size = 16 * (sizeof(struct inotify_event) + NAME_MAX + 1);

// Remembers the absolute path, device and inode of the data directory, the
// working directory when the server could enter it.
static void remember_data_dir() {
    struct stat here;
    if (error_text() != nullptr || stat(".", &here) != 0) return;
    data_dir_path = getcwd(nullptr, 0);  // absolute: data_dir may be relative
    if (data_dir_path == nullptr) return;
    // A path the system cannot look up whole would look gone at once.
    if (strlen(data_dir_path) >= PATH_MAX) {
        free(data_dir_path);
        data_dir_path = nullptr;
        return;
    }
    data_dir_device = here.st_dev;
    data_dir_inode = here.st_ino;
}

// Watches every folder above the data directory (but the root) for a move
// of its own: renaming the data directory's parent sends the directory's
// own watch nothing. The parent is watched for its entries going away too:
// the directory's own watch hears of its removal only once nothing holds it,
// and the server works inside it. A folder that cannot be watched (not
// readable, as above an app's storage) is passed over.
static void watch_folders_above() {
    char* last = strrchr(data_dir_path, '/');
    for (char* slash = strchr(data_dir_path + 1, '/'); slash != nullptr && slash < last;
         slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        inotify_add_watch(watch_fd, data_dir_path, IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
        *slash = '/';
    }
    // The parent's path ends at the last slash, or keeps it when it is "/".
    char* parent_end = last == data_dir_path ? last + 1 : last;
    char saved = *parent_end;
    *parent_end = '\0';
    inotify_add_watch(watch_fd, data_dir_path, IN_DELETE | IN_MOVED_FROM | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
    *parent_end = saved;
}

// True when the data directory's path no longer leads to the directory the
// server works in: its file system was unmounted, or another mounted there,
// or the directory (or a folder above it) was moved or removed.
static bool data_dir_path_changed() {
    if (data_dir_path == nullptr) return true;
    struct stat now;
    return stat(data_dir_path, &now) != 0 || now.st_dev != data_dir_device || now.st_ino != data_dir_inode;
}

void create_watch() {
    // IN_UNMOUNT (followed by IN_IGNORED) comes when the file system goes
    // while nothing holds it; IN_MOVE_SELF and IN_DELETE_SELF when the
    // directory itself is renamed or removed.
    watch_fd = inotify_init();
    if (watch_fd >= 0)
        data_dir_watch = inotify_add_watch(watch_fd, data_dir,
                                           IN_DELETE | IN_MOVED_FROM | IN_UNMOUNT | IN_MOVE_SELF | IN_DELETE_SELF);
    remember_data_dir();
    if (data_dir_path == nullptr) return;
    if (watch_fd >= 0) watch_folders_above();
    // A lazy unmount sends the watch nothing while the server works inside
    // the directory (its file system stays alive for it): the mount table
    // tells that something changed.
    mounts_fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

// What the events waiting on the watch say.
enum class watch_news {
    entry_gone,    // an entry of the data directory went away, or its file system
    path_to_check, // the directory or a folder above it moved or went
};

// Reads the events waiting on the watch (it was readable: the read does not
// block; more than fit stay readable for the next wait).
static watch_news read_watch() {
    alignas(struct inotify_event) char buffer[watch_buffer_size];
    ssize_t length = read(watch_fd, buffer, sizeof buffer);
    // Unreadable: the events cannot be told apart, and one may be an entry.
    if (length <= 0) return watch_news::entry_gone;
    watch_news news = watch_news::path_to_check;
    for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        bool own_entry = event->wd == data_dir_watch && (event->mask & (IN_DELETE | IN_MOVED_FROM | IN_UNMOUNT)) != 0;
        // Events were lost: one of them may have been an entry.
        if (own_entry || (event->mask & IN_Q_OVERFLOW) != 0) news = watch_news::entry_gone;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
    return news;
}

bool card_is_gone(bool watch_ready, bool mounts_changed) {
    if (watch_ready && read_watch() == watch_news::entry_gone) return true;
    return (watch_ready || mounts_changed) && data_dir_path_changed();
}

}  // namespace shelfd
