// BSD sockets of an AddressSpace, served by the TCP/IP server: the calls and their records in
// this system's layouts (a length byte in front of every socket address, socket level 0xFFFF,
// the options 0x1005-0x1015, a 16-byte pollfd, this C library's errno numbers).  Socket
// descriptors are ordinary descriptors of the POSIX layer: read, write, close, fcntl and dup
// work on them as well.
//
// A program that uses these calls includes this header instead of the C library's socket
// headers, whose layouts are another system's.
#pragma once

#include <stdint.h>

#include "tcpip/server/socket_protocol.h"

extern "C" {

typedef uint32_t socklen_t;
typedef uint8_t sa_family_t;
typedef uint32_t in_addr_t;

struct in_addr {
  in_addr_t s_addr;  // network order
};
struct sockaddr {
  uint8_t sa_len;
  sa_family_t sa_family;
  char sa_data[14];
};
struct sockaddr_in {
  uint8_t sin_len;
  sa_family_t sin_family;
  uint16_t sin_port;  // network order
  struct in_addr sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(sockaddr) == 16 && sizeof(sockaddr_in) == 16, "socket addresses are 16 bytes");

struct timeval {
  int32_t tv_sec;
  int32_t tv_usec;
};

struct iovec {
  void* iov_base;
  uint32_t iov_len;
};
struct msghdr {
  void* msg_name;
  socklen_t msg_namelen;
  struct iovec* msg_iov;
  int32_t msg_iovlen;
  void* msg_control;
  socklen_t msg_controllen;
  int32_t msg_flags;
};
static_assert(sizeof(msghdr) == 28, "a message header is seven words");

struct pollfd {
  uint32_t reserved;
  int16_t events;
  int16_t revents;
  uint16_t xevents;
  uint16_t rxevents;
  int32_t fd;
};
static_assert(sizeof(pollfd) == sizeof(socket_protocol::PollEntry), "a pollfd is a poll entry");

// Descriptor sets over the server's 320 descriptors.
constexpr uint32_t kSocketSetWords = 10;
typedef struct {
  uint32_t fds_bits[kSocketSetWords];
} fd_set;
static_assert(sizeof(fd_set) == socket_protocol::kSelectSetBytes, "a set is 40 bytes");
inline void FD_ZERO(fd_set* s) {
  for (uint32_t& w : s->fds_bits) w = 0;
}
inline void FD_SET(int d, fd_set* s) { s->fds_bits[uint32_t(d) / 32] |= 1u << (uint32_t(d) % 32); }
inline void FD_CLR(int d, fd_set* s) { s->fds_bits[uint32_t(d) / 32] &= ~(1u << (uint32_t(d) % 32)); }
inline int FD_ISSET(int d, const fd_set* s) {
  return (s->fds_bits[uint32_t(d) / 32] >> (uint32_t(d) % 32)) & 1;
}

enum : int32_t {
  AF_INET = 2,
  PF_INET = 2,
  SOCK_STREAM = 1,
  SOCK_DGRAM = 2,
  SOCK_RAW = 3,
  IPPROTO_IP = 0,
  IPPROTO_ICMP = 1,
  IPPROTO_TCP = 6,
  IPPROTO_UDP = 17,
  SOL_SOCKET = 0xFFFF,
  SO_DEBUG = 0x0001,
  SO_REUSEADDR = 0x0004,
  SO_KEEPALIVE = 0x0008,
  SO_DONTROUTE = 0x0010,
  SO_BROADCAST = 0x0020,
  SO_LINGER = 0x0080,
  SO_OOBINLINE = 0x0100,
  SO_SNDBUF = 0x1001,
  SO_RCVBUF = 0x1002,
  SO_SNDLOWAT = 0x1003,
  SO_RCVLOWAT = 0x1004,
  SO_SNDTIMEO = 0x1005,
  SO_RCVTIMEO = 0x1006,
  SO_ERROR = 0x1007,
  SO_TYPE = 0x1008,
  SO_NONBLOCK = 0x1015,
  TCP_NODELAY = 0x01,
  MSG_OOB = 0x01,
  MSG_PEEK = 0x02,
  MSG_DONTROUTE = 0x04,
  MSG_DONTWAIT = 0x80,
  SHUT_RD = 0,
  SHUT_WR = 1,
  SHUT_RDWR = 2,
  POLLIN = 0x01,
  POLLPRI = 0x80,
  POLLOUT = 0x04,
  POLLERR = 0x08,
  POLLNVAL = 0x20,
  POLLRDNORM = 0x40,
  POLLEXTEND = 0x4000,
  F_GETFL = 3,
  F_SETFL = 4,
  O_NONBLOCK = 0x4,
};
struct linger {
  int32_t l_onoff;
  int32_t l_linger;
};

// This C library's errno numbers of the socket calls.
enum : int32_t {
  SOCKET_EINTR = 4,
  SOCKET_E2BIG = 7,
  SOCKET_EBADF = 9,
  SOCKET_EWOULDBLOCK = 11,
  SOCKET_EAGAIN = 11,
  SOCKET_EINVAL = 22,
  SOCKET_ENFILE = 23,
  SOCKET_EMFILE = 24,
  SOCKET_EPIPE = 32,
  SOCKET_EINPROGRESS = 36,
  SOCKET_ENOTSOCK = 38,
  SOCKET_EMSGSIZE = 40,
  SOCKET_ECOMM = 50,
  SOCKET_EADDRINUSE = 48,
  SOCKET_ECONNRESET = 54,
  SOCKET_ENOBUFS = 55,
  SOCKET_ENOTCONN = 57,
  SOCKET_ECONNREFUSED = 61,
  SOCKET_EHOSTUNREACH = 65,
};

// The ioctl request words the server answers.
constexpr uint32_t FIONBIO = socket_protocol::kIoctlSetNonBlocking;
constexpr uint32_t FIONREAD = socket_protocol::kIoctlBytesReadable;
constexpr uint32_t SIOCGIFCONF = socket_protocol::kIoctlInterfaceList;
constexpr uint32_t SIOCGIFMTU = socket_protocol::kIoctlGetMtu;
constexpr uint32_t SIOCSIFMTU = socket_protocol::kIoctlSetMtu;
constexpr uint32_t SIOCGIFNUM = socket_protocol::kIoctlInterfaceCount;
constexpr uint32_t SIOCGIFADDR = socket_protocol::kIoctlGetAddress;
constexpr uint32_t SIOCGIFBRDADDR = socket_protocol::kIoctlGetBroadcast;
constexpr uint32_t SIOCGIFNETMASK = socket_protocol::kIoctlGetNetmask;
struct ifreq {
  char ifr_name[16];
  union {
    struct sockaddr ifru_addr;
    uint32_t ifru_mtu;
  };
};
static_assert(sizeof(ifreq) == 32, "an interface request is 32 bytes");
struct ifconf {
  uint32_t ifc_len;
  char* ifc_buf;
};

int socket(int domain, int type, int protocol);
int bind(int d, const struct sockaddr* address, socklen_t length);
int listen(int d, int backlog);
int accept(int d, struct sockaddr* address, socklen_t* length);
int connect(int d, const struct sockaddr* address, socklen_t length);
int32_t send(int d, const void* buffer, uint32_t length, int flags);
int32_t sendto(int d, const void* buffer, uint32_t length, int flags,
               const struct sockaddr* destination, socklen_t destination_length);
int32_t recv(int d, void* buffer, uint32_t length, int flags);
int32_t recvfrom(int d, void* buffer, uint32_t length, int flags, struct sockaddr* source,
                 socklen_t* source_length);
int32_t recvmsg(int d, struct msghdr* message, int flags);
int32_t sendmsg(int d, const struct msghdr* message, int flags);
int shutdown(int d, int how);
int setsockopt(int d, int level, int name, const void* value, socklen_t length);
int getsockopt(int d, int level, int name, void* value, socklen_t* length);
int getsockname(int d, struct sockaddr* address, socklen_t* length);
int getpeername(int d, struct sockaddr* address, socklen_t* length);
int select(int count, fd_set* read_set, fd_set* write_set, fd_set* exception_set,
           struct timeval* timeout);
int poll(struct pollfd* entries, uint32_t count, int timeout);
int gethostname(char* buffer, uint32_t length);
int ioctl(int d, uint32_t request, void* argument);

// The library's set-up of the AddressSpace and of the calling task; every call of a task that
// has none yet makes it.  Answers 0 or the Error of the failed step.
int32_t libsocket_init();
// The exit handler: closes the calling task's request and cancel Connections.
int32_t SocketTaskExit();
void libsocket_exit();
// Shared-memory hooks: this server refuses the shared-memory file (code 25), so they only
// keep the library's flag.
int32_t SetSharedMemoryFile(const char* path, uint32_t word, uint32_t a, uint32_t b, uint32_t c);
int32_t ClearSharedMemoryFile();
// The cancel Connection of the calling task (0 without one): another task of the AddressSpace
// cancels this task's blocked request with a call on it.
uint32_t SocketCancelConnection(uint32_t task);
// The AddressSpace's token Semaphore (0 before its first task attached).  The server ends the
// space's sockets when its wait on the token completes: when the token goes with its
// AddressSpace, or when it is released.
uint32_t SocketSpaceToken();
// A raw request on the calling task's request Connection, for tests of the protocol itself:
// input entries and reply entries as given (the library marks the last input and the last
// reply entry).  Answers the transfer's status; the reply lands in the given entries.
int32_t SocketRawCall(void* input, uint32_t inputs, void* reply, uint32_t replies);
// Byte order.
inline uint16_t htons(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }
inline uint16_t ntohs(uint16_t v) { return htons(v); }
inline uint32_t htonl(uint32_t v) { return __builtin_bswap32(v); }
inline uint32_t ntohl(uint32_t v) { return __builtin_bswap32(v); }

}  // extern "C"
