// The card watch: deleting or moving away an entry of the data directory, or
// unmounting its file system (the card being taken out), ends the server.
#pragma once

#include "core/settings.h"

namespace shelfd {

// inotify on the data directory, readable once an entry went away or its
// file system went; -1 when no watch could be had.
extern int watch_fd;
// The mount table, which shows an exceptional condition after any change of
// any mount; -1 when not watched.
extern int mounts_fd;

// Opens both at start-up for config's data directory. Nothing is examined:
// without them the server simply cannot be ended by a change of the card.
void create_watch(const server_config& config);
// After a wait in which watch_fd was readable (watch_ready) or mounts_fd
// showed a change (mounts_changed): true when the card is gone. A change of
// another mount is not one.
bool card_is_gone(const server_config& config, bool watch_ready, bool mounts_changed);

}  // namespace shelfd
