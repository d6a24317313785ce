// TAP opening through the tun driver.
#include "machine/backends/tap_open.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int tapOpen(const char* name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  // The zeroed last byte keeps a name cut to IFNAMSIZ - 1 characters terminated.
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  // Non-blocking, so that FrameReader's inner read loop ends when no frame is left.
  if (ioctl(fd, TUNSETIFF, &ifr) < 0 || fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
    // close() may change errno, which the caller reports.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}
