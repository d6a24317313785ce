/*
 * Links caller-owned records into rings, so the tail is found as the head's previous link and no
 * operation walks the list. Nodes that are removed or replaced get null links. Membership is not
 * checked: the caller must pass a node that is on the given list.
 */
#include "kernel/scheduling/list.h"

namespace {

inline void*& NextOf(const ListDescriptor* d, void* node) {
  return *reinterpret_cast<void**>(static_cast<char*>(node) + d->NextOffset);
}
inline void*& PrevOf(const ListDescriptor* d, void* node) {
  return *reinterpret_cast<void**>(static_cast<char*>(node) + d->PrevOffset);
}

}  // namespace

// The second offset fits four-byte pointers.
const ListDescriptor ObjectListDescriptor = {0, 4};

void ListInsertTail(const ListDescriptor* d, void** head, void* node) {
  void* first = *head;
  if (!first) {
    // A lone node points to itself, which is how removal and replacement recognize the last one.
    NextOf(d, node) = node;
    PrevOf(d, node) = node;
    *head = node;
    return;
  }
  void* last = PrevOf(d, first);
  NextOf(d, node) = first;
  PrevOf(d, node) = last;
  NextOf(d, last) = node;
  PrevOf(d, first) = node;
}

// In a ring the place behind the tail is also the place before the head, so only the head word
// differs.
void ListInsertHead(const ListDescriptor* d, void** head, void* node) {
  ListInsertTail(d, head, node);
  *head = node;
}

void ListRemove(const ListDescriptor* d, void** head, void* node) {
  void* next = NextOf(d, node);
  if (next == node) {
    *head = nullptr;
  } else {
    void* prev = PrevOf(d, node);
    NextOf(d, prev) = next;
    PrevOf(d, next) = prev;
    if (*head == node) *head = next;
  }
  NextOf(d, node) = nullptr;
  PrevOf(d, node) = nullptr;
}

// A node heading neither list goes with head2 even if it is on the first; that is harmless, since
// removing a non-head node leaves the head word alone.
void ListRemoveFromEither(const ListDescriptor* d, void** head1, void** head2, void* node) {
  ListRemove(d, *head1 == node ? head1 : head2, node);
}

void* ListPopHead(const ListDescriptor* d, void** head) {
  void* first = *head;
  if (first) ListRemove(d, head, first);
  return first;
}

void ListReplace(const ListDescriptor* d, void** head, void* old_node, void* new_node) {
  void* next = NextOf(d, old_node);
  // Copying a lone node's links would leave the new node pointing at the old one.
  if (next == old_node) {
    NextOf(d, new_node) = new_node;
    PrevOf(d, new_node) = new_node;
  } else {
    void* prev = PrevOf(d, old_node);
    NextOf(d, new_node) = next;
    PrevOf(d, new_node) = prev;
    NextOf(d, prev) = new_node;
    PrevOf(d, next) = new_node;
  }
  if (*head == old_node) *head = new_node;
  NextOf(d, old_node) = nullptr;
  PrevOf(d, old_node) = nullptr;
}

void ListReplaceInEither(const ListDescriptor* d, void** head1, void** head2, void* old_node,
                         void* new_node) {
  ListReplace(d, *head1 == old_node ? head1 : head2, old_node, new_node);
}

void* ListNext(const ListDescriptor* d, void* node) { return NextOf(d, node); }
void* ListPrev(const ListDescriptor* d, void* node) { return PrevOf(d, node); }

int ListHasSeveral(const ListDescriptor* d, void* const* head) {
  void* first = *head;
  return first && NextOf(d, first) != first ? 1 : 0;
}

// Both lists must be non-empty, as both heads are dereferenced. A B and C D become A B C D under
// head1.
void ListAppendList(const ListDescriptor* d, void** head1, void** head2) {
  void* first1 = *head1;
  void* first2 = *head2;
  void* last1 = PrevOf(d, first1);
  void* last2 = PrevOf(d, first2);
  NextOf(d, last1) = first2;
  PrevOf(d, first2) = last1;
  NextOf(d, last2) = first1;
  PrevOf(d, first1) = last2;
  *head2 = nullptr;
}

// Covers the empty cases that ListAppendList cannot take.
void ListMoveAll(const ListDescriptor* d, void** head1, void** head2) {
  if (!*head2) return;
  if (!*head1) {
    *head1 = *head2;
    *head2 = nullptr;
    return;
  }
  ListAppendList(d, head1, head2);
}
