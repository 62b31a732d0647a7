#pragma once

#include <sys/types.h>

#include <filesystem>

// The two system calls behind every file this system holds alone (the configuration file,
// the offline files, the data directory's lock file), each retried while a signal interrupts
// it, so a signal arriving at the wrong moment is never taken for a failure.

// open(2) of path; the descriptor, or -1 with errno set.
int OpenRetryingSignals(const std::filesystem::path& path, int flags, mode_t mode);

// flock(LOCK_EX | LOCK_NB) on fd: 0 when the lock is held, otherwise the errno (EWOULDBLOCK
// when another open file description holds it). flock belongs to the open file description,
// so a second open of the same file in this process is refused as well.
int LockExclusiveNow(int fd);
