// The library's registration record for an optional shared-memory component of the POSIX
// layer: its name, its pair of hooks and the four configuration files it brings.  No component
// of this system reads it; it stays so that one that comes finds what it expects.
#include "tcpip/socklib/sockets.h"

namespace {

struct BuiltInFile {
  const char* Path;
  const char* Text;
};

struct SocketComponentRecord {
  const char* Name;
  int32_t (*SetSharedMemory)(const char*, uint32_t, uint32_t, uint32_t, uint32_t);
  int32_t (*ClearSharedMemory)();
  BuiltInFile Files[4];
};

}  // namespace

extern "C" __attribute__((used)) const SocketComponentRecord SocketLibraryRecord = {
    "TCP/IP",
    SetSharedMemoryFile,
    ClearSharedMemoryFile,
    {{"/etc/services",
      "sunrpc\t111/udp\trpcbind\nsunrpc\t111/tcp\trpcbind\ndomain\t53/udp\ndomain\t53/tcp\n"
      "tftp\t69/udp\ntftp\t69/tcp\nwww\t80/udp\nwww\t80/tcp\nnfsd\t2049/udp\tnfs\n"
      "nfsd\t2049/tcp\tnfs\n"},
     {"/etc/nsswitch.conf", "hosts: dns files\n"},
     {"/etc/protocols",
      "ip\t0\tIP\nicmp\t1\tICMP\nigmp\t2\tIGMP\nipencap\t4\tIP-ENCAP\ntcp\t6\tTCP\nudp\t17\tUDP\n"
      "ipv6\t41\tIPv6\nipv6-route\t43\tIPv6-Route\nipv6-frag\t44\tIPv6-Frag\ngre\t47\tGRE\n"
      "esp\t50\tESP\nah\t51\tAH\nipv6-icmp\t58\tIPv6-ICMP\nipv6-nonxt\t59\tIPv6-NoNxt\n"
      "ipv6-opts\t60\tIPv6-Opts\n"},
     {"/etc/hosts", "127.0.0.1 localhost\n"}},
};
