#include "machine/control/private_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace machine {

int bind_private_socket(const std::string& path, dev_t* device, ino_t* inode, std::string* error) {
  int listener = -1;
  auto failed = [&](const std::string& what) {
    *error = what;
    if (listener >= 0) ::close(listener);
    return -1;
  };
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const sockaddr* a = reinterpret_cast<const sockaddr*>(&address);

  // A socket file already there is either a live board's (refused) or the leftover of one that
  // was killed outright (nobody answers it: replaced).  Anything else is not ours to remove.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return failed(path + " exists and is not a socket");
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return failed(strerror(errno));
    int r = connect(probe, a, sizeof address);
    int connect_error = errno;
    ::close(probe);
    if (r == 0 || connect_error == EAGAIN) return failed("something is listening on " + path + " already");
    if (connect_error != ECONNREFUSED) return failed(path + ": " + strerror(connect_error));
    ::unlink(path.c_str());
  }

  listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return failed(strerror(errno));
  // Only the board's own user may use it.  The mask is the process's, for this one call (the
  // board's other threads make no files).
  mode_t mask = umask(0077);
  int r = bind(listener, a, sizeof address);
  int bind_error = errno;
  umask(mask);
  if (r != 0) return failed(strerror(bind_error));
  if (lstat(path.c_str(), &st) != 0) return failed(strerror(errno));
  *device = st.st_dev;
  *inode = st.st_ino;
  return listener;
}

}  // namespace machine
