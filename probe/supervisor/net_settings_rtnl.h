#pragma once
// The network settings' queries of the TCP/IP server's routing socket (family 31): one dump
// request per query, its answers walked message by message.  Every number of a routing message
// is big-endian: header {length 32, type 16, flags 16, sequence 32, process 32}, the type's
// fixed body, then attributes {length 16 (with its 4-byte head), type 16, payload} padded to 4
// bytes.  Answers come from the other side of a socket and are read as untrusted: a message or
// attribute that does not fit what arrived ends the walk.
//
// The socket itself is a transport the image provides (net_settings_socket.cpp over the socket
// library); host tests and the fuzzer play recorded datagrams through the same entry points.
#include <stdint.h>

enum : uint16_t {
  RTNL_ERROR = 2,
  RTNL_DONE = 3,
  RTNL_NEWLINK = 16,
  RTNL_GETLINK = 18,
  RTNL_NEWADDR = 20,
  RTNL_GETADDR = 22,
  RTNL_NEWROUTE = 24,
  RTNL_GETROUTE = 26,
};
constexpr uint16_t RTNL_DUMP_FLAGS = 0x301;
constexpr uint32_t RTNL_FAMILY = 31;
constexpr uint32_t RTNL_RECEIVE_SIZE = 1024;
constexpr uint32_t RTNL_RECEIVE_DONT_WAIT = 0x80;
// The attribute number that asks rtnl_address_attribute for the netmask of the prefix length.
constexpr uint16_t RTNL_NETMASK_ATTRIBUTE = 200;

enum : uint16_t {
  RTNL_LINK_ADDRESS = 1,  // the hardware address
  RTNL_LINK_NAME = 3,
  RTNL_ADDR_ADDRESS = 1,
  RTNL_ROUTE_OUTPUT = 4,
  RTNL_ROUTE_GATEWAY = 5,
};

// A routing socket: open gives a descriptor or a negative number; receive answers 0 or less
// when nothing more is queued (it never waits).
struct rtnl_transport {
  int32_t (*open)(void* context);
  int32_t (*send)(void* context, int32_t socket, const void* message, uint32_t length);
  int32_t (*receive)(void* context, int32_t socket, void* buffer, uint32_t length);
  void (*close)(void* context, int32_t socket);
  uint32_t (*process)(void* context);  // the caller's process id for the request header
  void* context;
};

// The transport the queries use; the image's by default (a weak hook), none without one.
void rtnl_set_transport(const rtnl_transport* transport);
const rtnl_transport* rtnl_image_transport(void) __attribute__((weak));

// The three dump requests, written into `out` (32, 24 and 28 bytes); each answers its length.
uint32_t rtnl_link_request(uint8_t out[32], uint32_t process);
uint32_t rtnl_address_request(uint8_t out[24], uint32_t process);
uint32_t rtnl_route_request(uint8_t out[28], uint32_t process);

// The index of the link named `name`; -1 when none answers (an error answer is printed).
int32_t rtnl_interface_index(const char* name);
// The first 32-bit payload word of `attribute` of the interface's first primary address, or
// with RTNL_NETMASK_ATTRIBUTE the netmask of its prefix length (the dump's last match); 0 when
// stored, -1 when nothing was found.
int32_t rtnl_address_attribute(int32_t index, uint16_t attribute, uint32_t* out);
// The payload of the link's attribute, at most `length` bytes; 0 when copied, -1 otherwise.
// *copied (when given) receives the number of bytes copied.
int32_t rtnl_link_attribute(int32_t index, uint16_t attribute, void* buffer, uint32_t length,
                            uint32_t* copied);
// The default route's gateway and output interface (both 0 first); 0 when both were found.
int32_t rtnl_default_gateway(uint32_t* gateway, uint32_t* interface);

// The mask of `prefix` leading one bits (0 gives 0, 32 and more all ones).
uint32_t rtnl_prefix_mask(uint32_t prefix);
