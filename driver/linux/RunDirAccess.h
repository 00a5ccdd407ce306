// Who may use the card: the group that owns the run directory. The control
// socket and the endpoint files get that group and mode 0660 whatever the
// umask, so the group's members (a desktop user, and PipeWire running as
// that user) play, record and send requests, and other users reach nothing.
// The install makes the group "sonvex" and the unit gives it the run
// directory (Group=, RuntimeDirectoryMode=0750).
//
// Both calls return whether the mode is set (errno says why not); a group
// that this process may not give (not root, not a member) leaves the file in
// the process's own group, said once on stderr, with the mode still set.
// Context: the start step and the control server's open (not the period step).
#pragma once

// fd: a file just created in runDir.
bool RunDirAccess_shareFd(int fd, const char* runDir);
// path: a socket (or other file) just bound or created in runDir.
bool RunDirAccess_sharePath(const char* path, const char* runDir);
