// A stream socket file of the board's own (the control socket, the USB link): bound with the
// board user's rights only, after a leftover of a board killed outright (a socket file nobody
// answers) is replaced.  A live socket or any other file at the path is refused.
#pragma once

#include <sys/types.h>

#include <string>

namespace machine {

// The bound, non-blocking listener (not yet listening) with the file's device and inode, or -1
// with a reason in *error.
int bind_private_socket(const std::string& path, dev_t* device, ino_t* inode, std::string* error);

}  // namespace machine
