#pragma once

namespace platform {

// Gives the heap's free memory back to the system. The C library keeps memory
// freed in small pieces for later allocations; after one large piece of work
// (a message of megabytes) a long-running service calls this, so that its
// resident memory returns to what it needs. It walks the whole heap: not for
// every small message.
void releaseFreeMemory();

}  // namespace platform
