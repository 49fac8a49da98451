// The card watch: deleting or moving away an entry of the data directory,
// renaming or removing the directory itself or a folder above it (its name
// no longer leads to it), or unmounting its file system (the card being
// taken out), ends the server.
#pragma once

#include "core/settings.h"

namespace shelfd {

// inotify on the data directory and the folders above it, readable once an
// entry went away, its file system went, or the directory or a folder above
// it moved or went; -1 when no watch could be had.
extern int watch_fd;
// The mount table, which shows an exceptional condition after any change of
// any mount; -1 when not watched.
extern int mounts_fd;

// Opens both at start-up for config's data directory. Nothing is examined:
// without them the server simply cannot be ended by a change of the card.
void create_watch(const server_config& config);
// After a wait in which watch_fd was readable (watch_ready; its events are
// read) or mounts_fd showed a change (mounts_changed): true when the card is
// gone. A change of another mount is not one, nor a move that leaves the
// data directory's name leading to it.
bool card_is_gone(const server_config& config, bool watch_ready, bool mounts_changed);

}  // namespace shelfd
