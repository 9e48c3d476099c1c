#pragma once

#include <fcntl.h>

// Moving an entry to a new name without ever replacing what stands there, on
// every file system a site keeps its folders on.
namespace platform {

// Renames the entry from of the folder fromFolder to to in the folder
// toFolder (open descriptors, or AT_FDCWD for paths) without replacing an
// entry there: when to exists the result is EEXIST and nothing moves. The
// entry itself moves, whatever it is; a link is never followed.
//
// renameat2 with RENAME_NOREPLACE does it in one step, and an entry that
// appears under to meanwhile is never replaced. File systems that refuse the
// flag (EINVAL: NFS, 9p, CephFS, GlusterFS, FUSE file systems such as sshfs,
// bindfs and mergerfs, ZFS before 2.2; ENOSYS where the call is missing) get
// a plain rename once the new name has been found free, both under one lock
// of the process, so that two of its threads never take one name. No hard
// link is made and no second name is left, so the move needs no right over
// the file and nothing of it is left to repair after a kill. Only a file
// that another program creates under to in the instant between the check
// and the rename would be replaced: the names moved into this way are the
// program's own.
//
// 0, or the errno value of the step that failed; the entry then has its old
// name only. The check of the new name is such a step: a name that cannot be
// examined (EIO where a network file system loses its server) is not taken
// for free, and its error comes back.
int renameWithoutReplacing(int fromFolder, const char* from, int toFolder, const char* to);

}  // namespace platform
