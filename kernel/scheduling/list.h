// Intrusive circular doubly linked lists.  A list is one word, the head (first node or 0); a
// small constant descriptor says where a record keeps its two links, so one implementation
// serves every record type without allocating anything.  A node in no list has null links.
#pragma once

#include <stdint.h>

struct ListDescriptor {
  uint32_t NextOffset;
  uint32_t PrevOffset;
};

// Records whose first two words are their next and previous links (kernel objects and the
// like).
extern const ListDescriptor ObjectListDescriptor;

void ListInsertTail(const ListDescriptor* d, void** head, void* node);
void ListInsertHead(const ListDescriptor* d, void** head, void* node);
void ListRemove(const ListDescriptor* d, void** head, void* node);
void ListRemoveFromEither(const ListDescriptor* d, void** head1, void** head2, void* node);
void* ListPopHead(const ListDescriptor* d, void** head);
void ListReplace(const ListDescriptor* d, void** head, void* old_node, void* new_node);
void ListReplaceInEither(const ListDescriptor* d, void** head1, void** head2, void* old_node,
                         void* new_node);
void* ListNext(const ListDescriptor* d, void* node);
void* ListPrev(const ListDescriptor* d, void* node);
int ListHasSeveral(const ListDescriptor* d, void* const* head);
void ListAppendList(const ListDescriptor* d, void** head1, void** head2);
void ListMoveAll(const ListDescriptor* d, void** head1, void** head2);

// Typed convenience for heads kept as typed pointers.
template <typename T>
inline void** ListHead(T** head) {
  return reinterpret_cast<void**>(head);
}
