#pragma once

#include <fcntl.h>

// Moving an entry to a new name without ever replacing what stands there, on
// every file system a site keeps its folders on.
namespace platform {

// Renames the entry from of the folder fromFolder to to in the folder
// toFolder (open descriptors, or AT_FDCWD for paths) without replacing an
// entry there: when to exists, or appears meanwhile, the result is EEXIST and
// nothing moves. The entry itself moves, whatever it is; a link is never
// followed.
//
// renameat2 with RENAME_NOREPLACE does it in one step. File systems that
// refuse the flag (EINVAL: NFS, 9p, CephFS, GlusterFS, FUSE file systems
// without rename2, ZFS before 2.2; ENOSYS where the call is missing) get the
// same move as two: a hard link under the new name (which fails with EEXIST
// where the name is taken) and the removal of the old one. Between the two
// steps the file has both names: a process killed there leaves both, and
// whoever finds both at its next start keeps the new one. Where the file
// system takes hard links neither (or the entry is a folder), the link's
// error is the result.
//
// 0, or the errno value of the step that failed; the entry then has its old
// name only.
int renameWithoutReplacing(int fromFolder, const char* from, int toFolder, const char* to);

// Whether the entry a of the folder folderA and the entry b of folderB
// (descriptors, or AT_FDCWD for paths) are two names of one file, neither
// followed if it is a link: what a renameWithoutReplacing cut off between its
// two steps leaves. False when either cannot be looked at.
bool namesOneFile(int folderA, const char* a, int folderB, const char* b);

}  // namespace platform
