// Socket table, socket records and their queues, owner notification, and the lookup tree of
// bound sockets (a red-black tree keyed by protocol and local port, with same-key chains).
#include <string.h>

#include "tcpip/core/socket/tf_route_messages.h"
#include "tcpip/core/socket/tf_socket.h"
#include "tcpip/core/transport/tf_tcp.h"

// Keeps sockets alive and findable. A record is allocated locked with one reference, then gains
// one more for its descriptor slot and one for its place in the lookup tree, and it is freed when
// the last reference is released. System calls reach it through the descriptor table and packets
// through the tree; both lookups hand it back locked with an extra reference that the receiver
// must release. Lookups take the table or tree lock before the socket's own lock, so code already
// holding the socket drops it first and must expect changes meanwhile. Queued data is charged to
// the socket, and owners are told by callback, select mark and wait queues.
TfSocketCounts tfSocketCounts;

namespace {
// Descriptors are indexes into slots, and errors runs parallel to it with the last error of the
// same index. next is where the coming search for a free slot starts, and tableError takes errors
// reported against a descriptor outside the table.
struct DescriptorTable {
  StackSocket** slots;
  uint16_t* errors;
  uint32_t size;
  uint32_t next;
  uint32_t tableError;
  TfLock lock;
};
DescriptorTable g_table;
TfLock g_count_lock;
// Guards the links and chains below as well as g_root. The tree helpers in this namespace take no
// lock themselves, so their callers must hold it.
TfLock g_tree_lock;
StackSocket* g_root;

// Adjusts the count without checking for zero, so a negative delta is allowed only while another
// reference remains; tfSocketRelease is the way to drop a possibly last one.
void tfRef(StackSocket* s, int32_t delta) {
  tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&s->references), delta);
}

// ------------------------------------------------------------------------------------------
// Red-black tree.  Keys compare as unsigned numbers: the tree key, and only when the socket
// being placed or searched has a tree mode, then the remote port and remote address.
int32_t tfKeyCompare(uint32_t key, uint16_t mode, uint16_t rport, uint32_t raddr,
                     const StackSocket* node) {
  if (key != node->treeKey) return key < node->treeKey ? -1 : 1;
  // Without a mode two sockets on the same protocol and port are equal whatever their peers. With
  // one, peers order nodes that share a key, so connections on one local port can each be a tree
  // node.
  if (!mode) return 0;
  if (rport != node->remotePort) return rport < node->remotePort ? -1 : 1;
  if (raddr != node->remoteAddress) return raddr < node->remoteAddress ? -1 : 1;
  return 0;
}

// Precondition: x has a greater child. In-order sequence is unchanged: y's lesser subtree lies
// between x and y, so it becomes x's greater subtree. g_root has to follow when x was the root.
void tfRotateLeft(StackSocket* x) {
  StackSocket* y = x->treeGreater;
  x->treeGreater = y->treeLess;
  if (y->treeLess) y->treeLess->treeParent = x;
  y->treeParent = x->treeParent;
  if (!x->treeParent) g_root = y;
  else if (x == x->treeParent->treeLess) x->treeParent->treeLess = y;
  else x->treeParent->treeGreater = y;
  y->treeLess = x;
  x->treeParent = y;
}

void tfRotateRight(StackSocket* x) {
  StackSocket* y = x->treeLess;
  x->treeLess = y->treeGreater;
  if (y->treeGreater) y->treeGreater->treeParent = x;
  y->treeParent = x->treeParent;
  if (!x->treeParent) g_root = y;
  else if (x == x->treeParent->treeGreater) x->treeParent->treeGreater = y;
  else x->treeParent->treeLess = y;
  y->treeGreater = x;
  x->treeParent = y;
}

constexpr uint8_t RED = 1, BLACK = 0;
// A missing child counts as black, which lets the fixups test siblings and uncles without a null
// check.
uint8_t tfColour(const StackSocket* s) { return s ? s->treeColour : BLACK; }

// Restores the rule that a red node has no red child after z was linked in red. The grandparent is
// there whenever the parent is red, because the root is kept black.
void tfInsertFixup(StackSocket* z) {
  while (z->treeParent && z->treeParent->treeColour == RED) {
    StackSocket* p = z->treeParent;
    StackSocket* g = p->treeParent;
    if (p == g->treeLess) {
      StackSocket* u = g->treeGreater;
      // A red uncle lets both parents' generation turn black and the grandparent red, which leaves
      // black heights alone but may clash one level higher, so the loop goes on from g.
      if (tfColour(u) == RED) {
        p->treeColour = BLACK;
        u->treeColour = BLACK;
        g->treeColour = RED;
        z = g;
      } else {
        // An inner grandchild is first rotated to the outside; otherwise the rotation at g would
        // just move the red pair to the other side. p must be read again since the rotation
        // swapped the roles of z and its parent.
        if (z == p->treeGreater) {
          z = p;
          tfRotateLeft(z);
          p = z->treeParent;
        }
        p->treeColour = BLACK;
        g->treeColour = RED;
        tfRotateRight(g);
      }
    } else {
      StackSocket* u = g->treeLess;
      if (tfColour(u) == RED) {
        p->treeColour = BLACK;
        u->treeColour = BLACK;
        g->treeColour = RED;
        z = g;
      } else {
        if (z == p->treeLess) {
          z = p;
          tfRotateRight(z);
          p = z->treeParent;
        }
        p->treeColour = BLACK;
        g->treeColour = RED;
        tfRotateLeft(g);
      }
    }
  }
  // Recolouring can reach the top and leave the root red. Blackening it adds one black node to all
  // paths alike, so the balance holds.
  g_root->treeColour = BLACK;
}

// Puts `n` where `old` stood in the tree (links of parent and children).
void tfTransplant(StackSocket* old, StackSocket* n) {
  // Only the parent's side and n's parent link change. The children of old are not handed over, so
  // tfTreeDelete attaches them itself when a successor moves up.
  if (!old->treeParent) g_root = n;
  else if (old == old->treeParent->treeLess) old->treeParent->treeLess = n;
  else old->treeParent->treeGreater = n;
  if (n) n->treeParent = old->treeParent;
}

// Repairs the paths through x, which are one black node short after a deletion. x may be null when
// a leaf went away, which is why its parent is passed separately and not read from x.
void tfDeleteFixup(StackSocket* x, StackSocket* parent) {
  while (x != g_root && tfColour(x) == BLACK) {
    if (x == parent->treeLess) {
      StackSocket* w = parent->treeGreater;
      // A red sibling is rotated above the parent so that the new sibling is black; the remaining
      // cases rely on that. The sibling exists, since its side still holds the black node that x's
      // side lost.
      if (tfColour(w) == RED) {
        w->treeColour = BLACK;
        parent->treeColour = RED;
        tfRotateLeft(parent);
        w = parent->treeGreater;
      }
      // With no red nephew the sibling turns red, so both sides are now equally short and the
      // shortage moves up to the parent. If that parent is red, the loop ends and the last line
      // blackens it.
      if (tfColour(w->treeLess) == BLACK && tfColour(w->treeGreater) == BLACK) {
        w->treeColour = RED;
        x = parent;
        parent = x->treeParent;
      } else {
        // Only the near nephew is red here, so it is rotated to the far side first; the final
        // rotation needs a red far nephew that it can turn black to make up the missing node.
        if (tfColour(w->treeGreater) == BLACK) {
          w->treeLess->treeColour = BLACK;
          w->treeColour = RED;
          tfRotateRight(w);
          w = parent->treeGreater;
        }
        w->treeColour = parent->treeColour;
        parent->treeColour = BLACK;
        if (w->treeGreater) w->treeGreater->treeColour = BLACK;
        tfRotateLeft(parent);
        // The shortage is fully repaired at this point. Pointing x at the root makes the closing
        // recolouring harmless.
        x = g_root;
        break;
      }
    } else {
      StackSocket* w = parent->treeLess;
      if (tfColour(w) == RED) {
        w->treeColour = BLACK;
        parent->treeColour = RED;
        tfRotateRight(parent);
        w = parent->treeLess;
      }
      if (tfColour(w->treeGreater) == BLACK && tfColour(w->treeLess) == BLACK) {
        w->treeColour = RED;
        x = parent;
        parent = x->treeParent;
      } else {
        if (tfColour(w->treeLess) == BLACK) {
          w->treeGreater->treeColour = BLACK;
          w->treeColour = RED;
          tfRotateLeft(w);
          w = parent->treeLess;
        }
        w->treeColour = parent->treeColour;
        parent->treeColour = BLACK;
        if (w->treeLess) w->treeLess->treeColour = BLACK;
        tfRotateRight(parent);
        x = g_root;
        break;
      }
    }
  }
  if (x) x->treeColour = BLACK;
}

void tfTreeDelete(StackSocket* z) {
  StackSocket* x;
  StackSocket* x_parent;
  // What matters for balance is the colour that disappears from its position. With two children
  // that is the successor's colour, since the successor takes over z's colour when it moves into
  // z's place.
  uint8_t removed_colour = z->treeColour;
  if (!z->treeLess) {
    x = z->treeGreater;
    x_parent = z->treeParent;
    tfTransplant(z, x);
  } else if (!z->treeGreater) {
    x = z->treeLess;
    x_parent = z->treeParent;
    tfTransplant(z, x);
  } else {
    StackSocket* y = z->treeGreater;  // in-order successor
    while (y->treeLess) y = y->treeLess;
    removed_colour = y->treeColour;
    x = y->treeGreater;
    // When the successor is z's direct child, x stays below y, so y itself is the parent for the
    // fixup. Hooking up z's greater subtree in this case would link y to itself.
    if (y->treeParent == z) {
      x_parent = y;
    } else {
      x_parent = y->treeParent;
      tfTransplant(y, x);
      y->treeGreater = z->treeGreater;
      y->treeGreater->treeParent = y;
    }
    tfTransplant(z, y);
    y->treeLess = z->treeLess;
    y->treeLess->treeParent = y;
    y->treeColour = z->treeColour;
  }
  // Losing a red node shortens no path. An empty tree has nothing to repair, and the fixup would
  // dereference a null parent there.
  if (removed_colour == BLACK && g_root) tfDeleteFixup(x, x_parent);
  z->treeParent = z->treeLess = z->treeGreater = nullptr;
}

// Links `n` as a tree node in place of nothing: ordinary insertion at `parent`.
void tfTreeLink(StackSocket* n, StackSocket* parent, int32_t side) {
  n->treeParent = parent;
  n->treeLess = n->treeGreater = nullptr;
  n->treeColour = RED;
  if (!parent) g_root = n;
  else if (side < 0) parent->treeLess = n;
  else parent->treeGreater = n;
  tfInsertFixup(n);
}

// Makes `n` take `old`'s place as a tree node (same key), keeping its colour and links.
void tfTreeReplace(StackSocket* old, StackSocket* n) {
  n->treeParent = old->treeParent;
  n->treeLess = old->treeLess;
  n->treeGreater = old->treeGreater;
  n->treeColour = old->treeColour;
  if (!old->treeParent) g_root = n;
  else if (old->treeParent->treeLess == old) old->treeParent->treeLess = n;
  else old->treeParent->treeGreater = n;
  if (n->treeLess) n->treeLess->treeParent = n;
  if (n->treeGreater) n->treeGreater->treeParent = n;
  old->treeParent = old->treeLess = old->treeGreater = nullptr;
}

// Finds a node by key alone when mode is 0, or when both the search and the first node met carry
// mode 0x2000. Otherwise the peer has to match too. All nodes of one key lie in the subtree under
// the first one met, so the second loop can start there and miss none.
StackSocket* tfTreeSearch(uint32_t key, uint16_t mode, uint16_t rport, uint32_t raddr) {
  StackSocket* n = g_root;
  while (n) {
    if (key != n->treeKey) {
      n = key < n->treeKey ? n->treeLess : n->treeGreater;
      continue;
    }
    if (mode == 0 || (mode == 0x2000 && n->treeMode == 0x2000)) return n;
    // Below the first node of this key only an exact (key, remote port, remote address) match.
    while (n) {
      int32_t c = tfKeyCompare(key, mode, rport, raddr, n);
      if (c == 0) return n;
      n = c < 0 ? n->treeLess : n->treeGreater;
    }
    return nullptr;
  }
  return nullptr;
}

StackSocket* tfLookupOnce(uint8_t protocol, uint32_t local_address, uint16_t local_port,
                          uint32_t remote_address, uint16_t remote_port, uint16_t flags) {
  // Protocol in the top byte, port in the low 16 bits: TCP port 80 gives 0x06000050 and UDP port
  // 53 gives 0x11000035, so equal ports of different protocols never meet.
  uint32_t key = (static_cast<uint32_t>(protocol) << 24) | local_port;
  uint16_t mode = flags & TF_TREE_MODE_MASK;
  StackSocket* c = tfTreeSearch(key, mode, remote_port, remote_address);
  if (!c) return nullptr;
  if (flags & TF_LOOKUP_CHAIN_HEAD) return c;
  // Ports mean nothing outside TCP and UDP, so such a lookup takes the chain head without
  // comparing local addresses.
  if (local_port == TF_RAW_PORT || (protocol != 6 && protocol != 17)) return c;
  StackSocket* any = nullptr;
  for (StackSocket* s = c; s; s = s->chainNext) {
    if (s->localAddress == local_address) return s;
    if (!(flags & TF_LOOKUP_NO_ANY) && s->localAddress == 0) any = s;
  }
  return any;
}
}  // namespace

void tfSocketTreeLock(void) { tfLock(&g_tree_lock); }
void tfSocketTreeUnlock(void) { tfUnlock(&g_tree_lock); }

// ------------------------------------------------------------------------------------------
void tfSocketTableInit(uint32_t size) {
  // Bounds the highest index at 0x7FFD, so a descriptor fits the 16-bit field in the socket and
  // stays positive in a signed 16-bit value.
  if (size > 0x7FFE) tfOsFatal("tfSocketTableInit", "socket table too large");
  g_table.slots = static_cast<StackSocket**>(tfHeapAlloc(size * sizeof(StackSocket*) + 4));
  g_table.errors = static_cast<uint16_t*>(tfHeapAlloc(size * sizeof(uint16_t) + 4));
  // Without its table the stack cannot serve a single socket: stop with a report rather than
  // leave the starting task spinning where nobody can see why.
  if (!g_table.slots || !g_table.errors) tfOsFatal("tfSocketTableInit", "no memory for the socket table");
  memset(g_table.slots, 0, size * sizeof(StackSocket*));
  memset(g_table.errors, 0, size * sizeof(uint16_t));
  g_table.size = size;
  g_table.next = 0;
  g_table.tableError = 0;
  tfSocketCounts.sockets = 0;
  tfSocketCounts.socketLimit = tfSettings.maximumSockets;
  tfSocketCounts.tcpSockets = 0;
  tfSocketCounts.tcpLimit = tfSettings.maximumTcpSockets;
  g_root = nullptr;
}

uint32_t tfSocketTableSize(void) { return g_table.size; }
uint32_t tfSocketTableError(void) { return g_table.tableError; }
// An index outside the table yields 0, the same as no error; errors for such descriptors are found
// through tfSocketTableError.
uint16_t tfSocketDescriptorError(int32_t d) {
  return d >= 0 && static_cast<uint32_t>(d) < g_table.size ? g_table.errors[d] : 0;
}

// Returns the new socket locked and with one reference that belongs to the caller, or null with
// *error set. The count lock is held from the limit check to the increments, so two callers cannot
// both take the last free place.
StackSocket* tfSocketAlloc(uint8_t protocol, int32_t* error) {
  tfLock(&g_count_lock);
  if (tfSocketCounts.sockets >= tfSocketCounts.socketLimit ||
      (protocol == 6 && tfSocketCounts.tcpSockets >= tfSocketCounts.tcpLimit)) {
    tfUnlock(&g_count_lock);
    *error = TF_EMFILE;
    return nullptr;
  }
  uint32_t kind = protocol == 6 ? TF_RECORD_TCP_SOCKET : TF_RECORD_SOCKET;
  auto* s = static_cast<StackSocket*>(tfRecordAlloc(kind));
  if (!s) {
    tfUnlock(&g_count_lock);
    *error = TF_ENOBUFS;
    return nullptr;
  }
  // The size comes from the record kind, not from StackSocket, because a TCP record carries
  // further fields behind the common part that must start as zero too.
  memset(s, 0, tfRecordSizes[kind]);
  if (protocol == 6) {
    tfSocketCounts.tcpSockets++;
    s->sendAppendSize = static_cast<uint16_t>(tfSettings.tcpSendAppendSize);
    s->receiveCopyFraction = static_cast<uint16_t>(tfSettings.tcpReceiveCopyFraction);
    s->lingerSeconds = static_cast<uint16_t>(tfSettings.lingerTime);
  } else {
    s->receiveCopyFraction = static_cast<uint16_t>(tfSettings.receiveCopyFraction);
    s->sendQueueLimit = static_cast<uint16_t>(tfSettings.datagramSendQueueLimit);
    s->receiveQueueLimit = static_cast<uint16_t>(tfSettings.datagramReceiveQueueLimit);
  }
  s->sendBufferSize = tfSettings.defaultSendBuffer;
  // Room is announced to writers once a quarter of the buffer is free: a 16384-byte buffer needs
  // 4096 free bytes.
  s->sendLowWater = s->sendBufferSize / 4;
  s->receiveBufferSize = tfSettings.defaultReceiveBuffer;
  s->receiveLowWater = 1;
  s->ttl = static_cast<uint8_t>(tfSettings.defaultTtl ? tfSettings.defaultTtl : 64);
  s->multicastTtl = 1;
  s->multicastLoop = 1;
  s->tos = 0;
  s->optionFlags = static_cast<uint16_t>(tfSettings.defaultOptionFlags);
  if (!tfSettings.blockingCallsAllowed) s->stateFlags |= TF_SS_NONBLOCKING;
  s->references = 1;
  s->descriptor = TF_NO_DESCRIPTOR;
  s->listIndex = 0xFF;
  s->protocol = protocol;
  tfSocketCounts.sockets++;
  tfUnlock(&g_count_lock);
  // Runs before the socket lock is taken; nobody else can reach the record yet, as it is in
  // neither the table nor the tree.
  if (protocol == 6) tfTcpInitBlock(reinterpret_cast<TcpControlBlock*>(s));
  tfLock(&s->lock);
  *error = 0;
  return s;
}

// Gives back the place counted by tfSocketAlloc. tfDescriptorFree does so for sockets in the
// table, but tfSocketFree does not touch this count, so a socket that never got a descriptor needs
// this call of its own.
void tfSocketCountRelease(void) {
  tfLock(&g_count_lock);
  if (tfSocketCounts.sockets) tfSocketCounts.sockets--;
  tfUnlock(&g_count_lock);
}

// Entered with the lock held and no references left. The lock lives inside the record, so it is
// released before the memory goes.
void tfSocketFree(StackSocket* s) {
  tfUnlock(&s->lock);
  tfPacketFreeQueue(s->receiveHead);
  tfPacketFreeQueue(s->sendHead);
  if (s->memberships) tfOsHeapFree(s->memberships);
  tfRouteCacheClear(&s->routeCache, 0xFFFF);
  // Remembered now because the protocol cannot be read once the record is freed, yet it decides
  // both the record kind and the TCP count.
  bool tcp = s->protocol == 6;
  if (tcp) {
    auto* tcb = reinterpret_cast<TcpControlBlock*>(s);
    tfPacketFreeQueue(tcb->reassemblyQueue);
    tfPacketFreeQueue(tcb->headerCache);
  }
  tfRecordFree(s, tcp ? TF_RECORD_TCP_SOCKET : TF_RECORD_SOCKET);
  // The TCP limit counts records until they are really freed, while the general count drops as
  // soon as the descriptor goes. A closed connection that is still referenced therefore keeps
  // using up the TCP limit.
  if (tcp) {
    tfLock(&g_count_lock);
    tfSocketCounts.tcpSockets--;
    tfUnlock(&g_count_lock);
  }
}

// Takes the socket locked and leaves it unlocked or gone; the caller must not touch it afterwards.
void tfSocketRelease(StackSocket* s) {
  if (tfPortAtomicModify(reinterpret_cast<volatile uint32_t*>(&s->references), -1) == 0) {
    tfSocketFree(s);
  } else {
    tfUnlock(&s->lock);
  }
}

uint16_t tfDescriptorAlloc(StackSocket* s) {
  // The socket lock is dropped so that the table lock can be taken first, the order
  // tfSocketFromDescriptor uses; the reverse could deadlock. The caller's reference keeps the
  // record alive in between, and the lock is held again on return.
  tfUnlock(&s->lock);
  tfLock(&g_table.lock);
  tfLock(&s->lock);
  uint16_t result = TF_NO_DESCRIPTOR;
  // The first pass searches from next to the end, the second from 0 up to next. With size 8 and
  // next 5 that is 5, 6, 7 and then 0 to 4, so a just freed low number is not handed out again at
  // once.
  for (uint32_t pass = 0; pass < 2 && result == TF_NO_DESCRIPTOR; ++pass) {
    uint32_t from = pass == 0 ? g_table.next : 0;
    uint32_t to = pass == 0 ? g_table.size : g_table.next;
    for (uint32_t i = from; i < to; ++i) {
      if (!g_table.slots[i]) {
        result = static_cast<uint16_t>(i);
        break;
      }
    }
  }
  if (result != TF_NO_DESCRIPTOR) {
    g_table.next = result + 1u >= g_table.size ? 0 : result + 1u;
    g_table.slots[result] = s;
    g_table.errors[result] = 0;
    s->descriptor = result;
    s->stateFlags |= TF_SS_IN_TABLE;
    tfRef(s, 1);
  }
  tfUnlock(&g_table.lock);
  return result;
}

void tfDescriptorFree(StackSocket* s) {
  if (!(s->stateFlags & TF_SS_IN_TABLE)) return;
  // The flag is cleared before the lock is dropped. A lookup that still finds the slot filled sees
  // the missing flag and refuses the socket, and a second call returns early without counting
  // twice.
  s->stateFlags &= static_cast<uint16_t>(~(TF_SS_IN_TABLE | TF_SS_CLOSED));
  uint16_t d = s->descriptor;
  s->descriptor = TF_NO_DESCRIPTOR;
  tfUnlock(&s->lock);
  tfLock(&g_table.lock);
  if (d < g_table.size && g_table.slots[d] == s) g_table.slots[d] = nullptr;
  tfUnlock(&g_table.lock);
  tfSocketCountRelease();
  tfLock(&s->lock);
  tfRouteCacheClear(&s->routeCache, 0xFFFF);
  // Drops the table's reference without testing for zero, so the caller must hold one of its own
  // and release it later.
  tfRef(s, -1);
}

StackSocket* tfSocketFromDescriptor(int32_t d) {
  if (d < 0 || static_cast<uint32_t>(d) >= g_table.size) return nullptr;
  tfLock(&g_table.lock);
  StackSocket* s = g_table.slots[d];
  if (s) {
    tfLock(&s->lock);
    // The slot may still point at a socket whose descriptor is being freed, as that flag goes
    // before the slot is emptied.
    if (!(s->stateFlags & TF_SS_IN_TABLE)) {
      tfUnlock(&s->lock);
      s = nullptr;
    } else {
      tfRef(s, 1);
    }
  }
  tfUnlock(&g_table.lock);
  return s;
}

static StackSocket* tfFromDescriptorChecked(int32_t d, const uint8_t* address, uint32_t length,
                                            int32_t* error, bool family) {
  StackSocket* s = tfSocketFromDescriptor(d);
  if (!s) {
    *error = TF_EBADF;
    return nullptr;
  }
  *error = 0;
  if (address) {
    // Routing socket addresses take 12 bytes and the others 16. The length is tested before the
    // family byte at offset 1 is read, so a short buffer is not read.
    uint32_t need = s->family == 31 ? 12 : 16;
    if (length < need) *error = TF_EINVAL;
    else if (family && address[1] != s->family) *error = TF_EAFNOSUPPORT;
  }
  if (*error) {
    tfSocketRelease(s);
    return nullptr;
  }
  return s;
}
StackSocket* tfSocketFromDescriptorAddr(int32_t d, const uint8_t* a, uint32_t l, int32_t* e) {
  return tfFromDescriptorChecked(d, a, l, e, false);
}
StackSocket* tfSocketFromDescriptorFamily(int32_t d, const uint8_t* a, uint32_t l, int32_t* e) {
  return tfFromDescriptorChecked(d, a, l, e, true);
}

void tfSocketSetError(int32_t d, int32_t error) {
  if (d >= 0 && static_cast<uint32_t>(d) < g_table.size) g_table.errors[d] = static_cast<uint16_t>(error);
  else g_table.tableError = static_cast<uint32_t>(error);
}

// The common exit of a call: consumes the caller's reference and lock, and turns a non-zero error
// into -1 with the code stored for the descriptor. s may be null when the descriptor itself was
// bad.
int32_t tfSocketFinish(StackSocket* s, int32_t d, int32_t error, int32_t result) {
  if (s) tfSocketRelease(s);
  // Every socket call ends here holding no stack lock: what it sent to ourselves goes up now,
  // before the call's own error is recorded, so that what the delivery does to the socket (a
  // connection established at once clears the descriptor's error) cannot hide it.
  tfLoopbackDeliver();
  if (error) {
    tfSocketSetError(d, error);
    result = -1;
  }
  return result;
}

void tfSocketAddressPut(uint8_t* a, uint16_t port, uint32_t ip) {
  memset(a, 0, 16);
  a[0] = 16;
  a[1] = 2;
  tfPut16(a + 2, port);
  tfPut32(a + 4, ip);
}

int32_t tfSocketFinishAddr(StackSocket* s, int32_t d, uint8_t* a, int32_t error, int32_t result,
                           int32_t which) {
  // The address is filled in while the socket is still locked and referenced, since the release
  // inside tfSocketFinish may free it. A null a means the caller wants no address.
  if (!error && s && a) {
    if (s->family == 31) {
      memset(a, 0, 12);
      a[1] = 31;
      memcpy(a + 4, &s->routingId, 4);
      uint32_t groups = s->routingGroups;
      memcpy(a + 8, &groups, 4);
    } else if (which == 1) {
      tfSocketAddressPut(a, s->localPort, s->localAddress);
    } else {
      tfSocketAddressPut(a, s->remotePort, s->remoteAddress);
    }
  }
  return tfSocketFinish(s, d, error, result);
}

// ------------------------------------------------------------------------------------------
void tfSocketNotify(StackSocket* s, int32_t which, uint32_t events, int32_t error) {
  if (s->descriptor == TF_NO_DESCRIPTOR) return;
  if (error) {
    if (which & 1) s->receiveError = static_cast<uint16_t>(error);
    if (which & 2) s->sendError = static_cast<uint16_t>(error);
  }
  uint32_t wanted = events & s->callbackEvents & 0x3FF;
  if (wanted) {
    int32_t d = s->descriptor;
    // The callback may call back into the socket functions, which lock this same socket, so it
    // runs unlocked. The descriptor is copied beforehand because it can be withdrawn meanwhile.
    tfUnlock(&s->lock);
    if (s->stateFlags & TF_SS_CALLBACK_ARG) {
      if (s->eventCallbackWithArg) s->eventCallbackWithArg(d, s->eventCallbackArg, static_cast<int32_t>(wanted));
    } else if (s->eventCallback) {
      s->eventCallback(d, static_cast<int32_t>(wanted));
    }
    tfLock(&s->lock);
  }
  // The callback may have closed the socket; without a descriptor there is no owner left to wake.
  // The same test follows the first wake-up below.
  if (s->descriptor == TF_NO_DESCRIPTOR) return;
  // The select record's owner polls the socket's state again when it wakes; here it is only
  // marked by clearing the asked events.
  if (s->selectRecord && (s->selectEvents & which)) s->selectEvents = 0;
  if ((which & 1) && s->receiveWaiters.waiters) tfWaitQueuePost(&s->receiveWaiters, &s->lock, static_cast<uint16_t>(error));
  if (s->descriptor == TF_NO_DESCRIPTOR) return;
  if ((which & 2) && s->sendWaiters.waiters) tfWaitQueuePost(&s->sendWaiters, &s->lock, static_cast<uint16_t>(error));
}

// Takes over the packet in either case: it is linked into the queue on 0 and freed on an error, so
// the caller must not free it again.
int32_t tfSocketQueueReceive(StackSocket* s, NetPacket* packet) {
  uint32_t length = packet->totalLength;
  if (s->protocol != 6) {
    // The first test keeps the unsigned subtraction after it from wrapping when the buffer was
    // made smaller than what is already queued. With 1000 bytes of buffer and 1200 queued, the
    // difference would otherwise look enormous.
    if (s->receiveBufferSize < s->receiveQueueBytes ||
        s->receiveBufferSize - s->receiveQueueBytes < length ||
        s->receiveQueueCount >= s->receiveQueueLimit) {
      tfPacketFree(packet);
      return TF_ENOBUFS;
    }
    s->receiveQueueCount++;
    packet->nextPacket = nullptr;
    if (s->receiveTail) s->receiveTail->nextPacket = packet;
    else s->receiveHead = packet;
    s->receiveTail = packet;
    s->receiveQueueBytes += length;
    return 0;
  }
  // Stream data is not delivered here until the TCP layer exists.
  tfPacketFree(packet);
  return TF_ENOBUFS;
}

// Takes the first datagram off the receive queue.
NetPacket* tfSocketDequeueDatagram(StackSocket* s) {
  NetPacket* p = s->receiveHead;
  if (!p) return nullptr;
  s->receiveHead = p->nextPacket;
  // The tail must go with the last packet, or the next arrival would be appended to a packet
  // already handed out.
  if (!s->receiveHead) s->receiveTail = nullptr;
  p->nextPacket = nullptr;
  s->receiveQueueCount--;
  s->receiveQueueBytes -= p->totalLength;
  return p;
}

// The socket whose lock the datagram send path holds while it hands a packet to IPv4: a block
// freed on that path (a refused route, a hook's drop) is returned to the socket without taking
// its lock again.  The stack runs in one task, so the lock's count says whether it is held.
StackSocket* tfSocketInSend;

int32_t tfSocketPacketFreed(NetPacket*, PacketDataBlock* block, int32_t) {
  auto* s = static_cast<StackSocket*>(block->ownerSocket);
  if (!(block->blockFlags & TF_BLOCK_SOCKET_SEND)) return 0;
  // Flag and owner are cleared before anything is returned, so the same block cannot credit the
  // socket twice.
  block->blockFlags &= static_cast<uint16_t>(~TF_BLOCK_SOCKET_SEND);
  block->ownerSocket = nullptr;
  bool held = s == tfSocketInSend && s->lock.count != 0;
  if (!held) tfLock(&s->lock);
  uint32_t size = block->requestedSize;
  // Uses the size recorded when the packet was queued, not its current length, which grows by the
  // headers added on the way. The result is held at 0 instead of wrapping.
  s->sendQueueBytes = s->sendQueueBytes > size ? s->sendQueueBytes - size : 0;
  if (s->sendQueueCount) s->sendQueueCount--;
  if (s->sendBufferSize - s->sendQueueBytes >= s->sendLowWater) tfSocketNotify(s, 2, 0x200, 0);
  if (held) {
    tfRef(s, -1);  // the sender holds its own reference, so this never ends the socket
  } else {
    tfSocketRelease(s);
  }
  return 0;
}

int32_t tfSocketRoute(StackSocket* s, uint32_t* destination) {
  if (!(s->optionFlags & TF_SO_DONTROUTE)) return 0;
  uint32_t d = *destination;
  // A cached route belongs to one destination, so sending to another one must discard it first.
  if (s->routeCache.route && s->routeCache.destination != d) tfRouteCacheClear(&s->routeCache, 0xFFFF);
  if (s->boundInterface) s->routeCache.interface = s->boundInterface;
  if ((d >> 28) != 0xE && !s->routeCache.interface) {
    NetInterface* ifp = nullptr;
    for (NetInterface* i = tfNetIfFirst(); i; i = i->next) {
      for (int32_t k = 0; k < 4; ++k) {
        if (i->address[k] && ((i->address[k] ^ d) & i->netmask[k]) == 0) ifp = i;
      }
      if (ifp) break;
    }
    if (!ifp) return TF_ENETUNREACH;
    s->routeCache.interface = ifp;
  }
  return 0;
}

int32_t tfIpSocketSend(StackSocket* s, NetPacket* packet, uint32_t destination) {
  bool own_header = (s->optionFlags & TF_SO_HDRINCL) != 0;
  uint8_t* h = packet->data;
  if (s->protocol == 1) {
    // Outgoing ICMP of the socket, by type (the type is known only without a header of its own).
    tfIcmpStats.out++;
    if (!own_header && packet->segmentLength > 0 && h[0] < 19) tfIcmpStats.outType[h[0]]++;
  }
  int32_t code;
  if (own_header) {
    // The low four bits of the first byte count 32-bit words, so 0x45 means 20 bytes. The header
    // must lie wholly in the first segment, because the fields up to offset 19 are read from it
    // directly.
    uint32_t hlen = packet->segmentLength >= 1 ? (h[0] & 0x0F) * 4u : 0;
    if (hlen < 20 || hlen > packet->segmentLength || hlen > packet->totalLength) {
      tfPacketFree(packet);
      return TF_EIPHDR;
    }
    packet->ipHeaderLength = static_cast<uint8_t>(hlen);
    packet->moreFlags |= TF_MORE_HEADER_BUILT;
    // An identifier of 0 in a caller's header asks for one to be filled in; any other value is
    // kept.
    if (tfGet16(h + 4) == 0) tfPut16(h + 4, tfIpNextIdentifier());
    code = tfIpRoute(packet, tfGet32(h + 12), tfGet32(h + 16), h[1], &s->routeCache, h);
  } else {
    uint32_t hlen = 20u + s->ipOptionsLength;
    // The header is put in front of the data in the same block, so that much room must be free
    // before it. This is checked before the pointer and lengths move.
    if (static_cast<uint32_t>(packet->data - packet->shared->start) < hlen) {
      tfPacketFree(packet);
      return TF_ENOBUFS;
    }
    packet->data -= hlen;
    packet->segmentLength += hlen;
    packet->totalLength += hlen;
    h = packet->data;
    memset(h, 0, 20);
    // Version 4 and the length in words: 20 bytes give 0x45, and 4 bytes of options make 24 and
    // 0x46.
    h[0] = static_cast<uint8_t>(0x40 | (hlen / 4));
    if (s->ipOptionsLength) memcpy(h + 20, s->ipOptions, s->ipOptionsLength);
    h[9] = s->protocol;
    packet->ipHeaderLength = static_cast<uint8_t>(hlen);
    uint32_t source = (packet->flags & 0x2000) ? packet->shared->addressWords[0] : s->localAddress;
    if (s->multicastInterface && (destination >> 28) == 0xE) {
      packet->interface = s->multicastInterface;
      packet->addressIndex = s->multicastIndex;
      packet->destFlags |= TF_DEST_INTERFACE_CHOSEN;
    }
    code = tfIpRoute(packet, source, destination, s->tos, &s->routeCache, h);
    // Stays behind the routing call because it depends on the packet's multicast flag as that call
    // leaves it.
    h[8] = (packet->destFlags & TF_DEST_IP_MULTICAST) ? s->multicastTtl : s->ttl;
  }
  if (code) {
    tfPacketFree(packet);
    return code;
  }
  if ((packet->destFlags & TF_DEST_IP_MULTICAST) && s->multicastLoop == 1) tfIpLoopMulticast(packet);
  return tfIpSend(packet, &s->lock);
}

int32_t tfSocketQueueSend(StackSocket* s, NetPacket* packet, uint32_t length, int32_t flags) {
  packet->flags &= static_cast<uint16_t>(~0x0200);
  if (s->protocol == 6)
    return tfTcpQueuePacket(reinterpret_cast<TcpControlBlock*>(s), packet, length, flags);
  // Accounting, reference and owner mark are all in place before anything can free the packet, as
  // tfSocketPacketFreed undoes exactly these three. A packet refused straight away is thereby
  // settled like one sent.
  s->sendQueueBytes += length;
  s->sendQueueCount++;
  tfRef(s, 1);
  packet->shared->ownerSocket = s;
  packet->shared->blockFlags |= TF_BLOCK_SOCKET_SEND;
  packet->shared->requestedSize = length;
  uint32_t destination = s->remoteAddress;
  // The previous value is restored at the end, so a send started from within another send leaves
  // the outer one's mark intact.
  StackSocket* previous = tfSocketInSend;
  tfSocketInSend = s;
  int32_t code = tfSocketRoute(s, &destination);
  if (code) {
    tfPacketFree(packet);
  } else if (s->protocol == 17) {
    code = tfUdpOutput(s, packet);
  } else {
    code = tfIpSocketSend(s, packet, destination);
  }
  tfSocketInSend = previous;
  return code;
}

// ------------------------------------------------------------------------------------------
int32_t tfSocketBindInsert(StackSocket* s, uint16_t flags) {
  s->treeKey = (static_cast<uint32_t>(s->protocol) << 24) | s->localPort;
  s->treeMode = flags & TF_TREE_MODE_MASK;
  if (!(flags & TF_TREE_LOCK_HELD)) tfLock(&g_tree_lock);
  StackSocket* parent = nullptr;
  StackSocket* n = g_root;
  int32_t side = 0;
  int32_t result = 0;
  while (n) {
    int32_t c = tfKeyCompare(s->treeKey, s->treeMode, s->remotePort, s->remoteAddress, n);
    if (c == 0) break;
    parent = n;
    side = c;
    n = c < 0 ? n->treeLess : n->treeGreater;
  }
  if (n) {
    // Sharing needs consent from both sides: the reuse flag of this call and the address reuse
    // option of the node already there. TCP further refuses a second socket with the same local
    // address.
    if (!((flags & TF_TREE_REUSE) && (n->optionFlags & TF_SO_REUSEADDR))) {
      result = 1;
    } else if (s->protocol == 6) {
      for (StackSocket* m = n; m; m = m->chainNext) {
        if (m->localAddress == s->localAddress) result = 1;
      }
    }
    if (!result) {
      s->chainNext = n->chainNext;
      // New members go directly behind the node and leave it in place, so the tree's shape is not
      // touched. inChain tells tfSocketUnbind that no tree links need removing.
      s->chainPrev = n;
      if (n->chainNext) n->chainNext->chainPrev = s;
      n->chainNext = s;
      s->inChain = 1;
    }
  } else {
    s->chainNext = s->chainPrev = nullptr;
    s->inChain = 0;
    tfTreeLink(s, parent, side);
  }
  if (!result) {
    tfRef(s, 1);
    s->stateFlags |= TF_SS_IN_TREE;
    tfTableSocketAdd(s);
  }
  if (!(flags & (TF_TREE_LOCK_HELD | TF_TREE_KEEP_LOCK))) tfUnlock(&g_tree_lock);
  return result;
}

// Returns 2 if the socket was not bound, which makes a repeated call harmless. The caller needs
// its own reference, because the tree's is dropped here without a test for zero. With
// TF_TREE_LOCK_HELD both locks must be held already.
int32_t tfSocketUnbind(StackSocket* s, uint16_t flags) {
  if (!(flags & TF_TREE_LOCK_HELD)) {
    tfUnlock(&s->lock);
    tfLock(&g_tree_lock);
    tfLock(&s->lock);
  }
  int32_t result = 0;
  if (!(s->stateFlags & TF_SS_IN_TREE)) {
    result = 2;
  } else {
    if (s->inChain) {
      s->chainPrev->chainNext = s->chainNext;
      if (s->chainNext) s->chainNext->chainPrev = s->chainPrev;
    } else if (StackSocket* next = s->chainNext) {
      // The next chain member becomes the node for this key and carries the rest of the chain.
      next->chainPrev = nullptr;
      next->inChain = 0;
      tfTreeReplace(s, next);
    } else {
      tfTreeDelete(s);
    }
    s->inChain = 0;
    s->stateFlags &= static_cast<uint16_t>(~TF_SS_IN_TREE);
    // The socket list is ordered by addresses and ports, so the socket leaves it before a caller
    // such as tfSocketRebind changes them.
    tfTableSocketRemove(s);
    s->chainNext = s->chainPrev = nullptr;
    tfUdpCacheDrop(s);
    tfRef(s, -1);
  }
  if (!(flags & (TF_TREE_LOCK_HELD | TF_TREE_KEEP_LOCK))) tfUnlock(&g_tree_lock);
  return result;
}

int32_t tfSocketRebind(StackSocket* s, uint32_t local_address, uint16_t local_port,
                       uint32_t remote_address, uint16_t remote_port, uint16_t flags) {
  tfUnlock(&s->lock);
  tfLock(&g_tree_lock);
  tfLock(&s->lock);
  // Key and list position derive from the fields about to change, so the socket is taken out
  // first. The tree lock stays held until the new binding stands, so no other socket can grab the
  // old port in between.
  bool was_bound = tfSocketUnbind(s, TF_TREE_LOCK_HELD | TF_TREE_KEEP_LOCK) == 0;
  int32_t result = 0;
  if (s->stateFlags & TF_SS_NO_SEND) {
    tfUnlock(&g_tree_lock);
    return 0;
  }
  uint32_t old_la = s->localAddress, old_ra = s->remoteAddress;
  uint16_t old_lp = s->localPort, old_rp = s->remotePort, old_mode = s->treeMode;
  s->localAddress = local_address;
  s->localPort = local_port;
  // Without a mode the peer is no part of the binding and the socket's remote address and port are
  // left as they are.
  if (flags & TF_TREE_MODE_MASK) {
    s->remoteAddress = remote_address;
    s->remotePort = remote_port;
  }
  result = tfSocketBindInsert(s, flags | TF_TREE_LOCK_HELD);
  if (result && (flags & TF_TREE_PICK_ON_REFUSAL)) {
    result = tfPickEphemeralPort(s, flags | TF_TREE_LOCK_HELD) ? 0 : 1;
  }
  // A refused binding leaves the socket as it was: addresses and ports return, and it is inserted
  // again under its former mode if it had been bound.
  if (result) {
    s->localAddress = old_la;
    s->localPort = old_lp;
    s->remoteAddress = old_ra;
    s->remotePort = old_rp;
    if (was_bound) {
      tfSocketBindInsert(s, static_cast<uint16_t>(old_mode | TF_TREE_LOCK_HELD |
                                                  (s->optionFlags & TF_SO_REUSEADDR)));
    }
  }
  tfUnlock(&g_tree_lock);
  return result;
}

// Returns the port with the socket already bound to it, or 0 with the old port restored when none
// was free. Binding is itself the test, so there is no gap between finding a port and taking it.
uint16_t tfPickEphemeralPort(StackSocket* s, uint16_t flags) {
  // The first port tried is unpredictable, so that an off-path sender cannot guess the ports of
  // new connections and datagram exchanges.
  uint16_t v = static_cast<uint16_t>(tfRandomSecure());
  uint16_t old = s->localPort;
  for (uint32_t tries = 0; tries < 16385; ++tries, ++v) {
    // Setting the top two bits maps any value into 49152 to 65535: 0x1234 becomes 0xD234, which is
    // 53812. Consecutive values run through the low 14 bits, so 16384 steps cover the whole range
    // whatever the start; 0xFFFF is passed over.
    uint16_t candidate = static_cast<uint16_t>(v | 0xC000);
    if (candidate == 0xFFFF) continue;
    s->localPort = candidate;
    if (tfSocketBindInsert(s, flags) == 0) return candidate;
  }
  s->localPort = old;
  return 0;
}

StackSocket* tfSocketLookup(uint8_t protocol, uint32_t local_address, uint16_t local_port,
                            uint32_t remote_address, uint16_t remote_port, uint16_t flags) {
  tfLock(&g_tree_lock);
  StackSocket* s = tfLookupOnce(protocol, local_address, local_port, remote_address, remote_port, flags);
  // A search for one exact peer that fails is repeated for a socket without a peer, remote address
  // and port 0. A connection is thus preferred over a listener on the same port.
  if (!s && (flags & TF_TREE_MODE_MASK) == 0x3000) {
    s = tfLookupOnce(protocol, local_address, local_port, 0, 0,
                     static_cast<uint16_t>((flags & ~TF_TREE_MODE_MASK) | 0x2000));
  }
  // The last resort is a socket bound to TF_ANY_PORT; the test on local_port keeps a search for
  // that very port from running twice.
  if (!s && ((flags & 0x2000) || flags == 0) && local_port != TF_ANY_PORT) {
    s = tfLookupOnce(protocol, local_address, TF_ANY_PORT, remote_address, remote_port,
                     static_cast<uint16_t>(flags & ~0x1000));
  }
  if (s) {
    // Locked and referenced while the tree lock is still held, so the socket cannot be unbound and
    // freed between being found and being returned.
    tfLock(&s->lock);
    tfRef(s, 1);
  }
  tfUnlock(&g_tree_lock);
  return s;
}

// Steps through the sockets sharing a key: the caller's hold on current is given up and the next
// one comes back locked and referenced, or null at the end. If current was unbound in the meantime
// its links are void, so the walk ends there.
StackSocket* tfSocketChainNext(StackSocket* current) {
  tfUnlock(&current->lock);
  tfLock(&g_tree_lock);
  StackSocket* next = nullptr;
  if ((current->stateFlags & TF_SS_IN_TREE) && current->chainNext) {
    next = current->chainNext;
    tfLock(&next->lock);
    tfRef(next, 1);
  }
  tfUnlock(&g_tree_lock);
  tfLock(&current->lock);
  tfSocketRelease(current);
  return next;
}

int32_t tfSocketIsMember(StackSocket* s, uint32_t group) {
  for (uint16_t i = 0; i < s->membershipCount; ++i) {
    if (s->memberships[i].group == group) return 1;
  }
  return 0;
}

// Consumes the caller's lock and reference on s as well as message, and returns 1 if the message
// ended up in the receive queue. For a TCP socket it is 0, as tfSocketQueueReceive frees such
// packets.
int32_t tfSocketIcmpReport(StackSocket* s, int32_t error, uint8_t type, uint8_t code,
                           uint32_t sender, uint32_t embedded_destination,
                           const uint8_t* embedded_transport, NetPacket* message) {
  if (!s) {
    if (message) tfPacketFree(message);
    return 0;
  }
  s->icmpPending = 1;
  s->icmpType = type;
  s->icmpCode = code;
  s->icmpSender = sender;
  int32_t queued = 0;
  if (message) queued = tfSocketQueueReceive(s, message) == 0;
  if (s->protocol == 6) {
    tfTcpIcmpError(s, error, embedded_transport, code);
    tfSocketRelease(s);
    return queued;
  }
  // A datagram socket serves many peers unless it is connected: the error of one peer is the
  // error of the socket only when the socket talks to that peer alone.
  bool concerns = s->protocol != 17 ||
                  ((s->stateFlags & TF_SS_CONNECTED) && s->remoteAddress == embedded_destination &&
                   s->remotePort == tfGet16(embedded_transport + 2));
  if (queued) tfSocketNotify(s, 1, 0x004, 0);
  // Source quench and reassembly timeouts are recorded in the ICMP fields but do not become a
  // socket error.
  if (concerns && error != TF_ICMP_SOURCE_QUENCH && error != TF_ICMP_REASSEMBLY_EXCEEDED) {
    tfSocketNotify(s, 3, 0x040, error);
  }
  tfSocketRelease(s);
  return queued;
}
