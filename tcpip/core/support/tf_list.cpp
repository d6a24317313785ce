// Circular lists whose head is the ring's sentinel.
#include "tcpip/core/tf_core.h"

// The cast works only while first and last lie where a node has next and prev.
static TfListNode* tfListSentinel(TfList* list) { return reinterpret_cast<TfListNode*>(list); }

void tfListInit(TfList* list) {
  list->first = tfListSentinel(list);
  list->last = tfListSentinel(list);
  list->count = 0;
}

// Needs no case for an empty list or either end, because the sentinel's links are the list's own
// first and last.
void tfListInsertBefore(TfList* list, TfListNode* before, TfListNode* node) {
  node->next = before;
  node->prev = before->prev;
  before->prev->next = node;
  before->prev = node;
  list->count++;
}

void tfListPushFront(TfList* list, TfListNode* node) { tfListInsertBefore(list, list->first, node); }
void tfListAppend(TfList* list, TfListNode* node) { tfListInsertBefore(list, tfListSentinel(list), node); }

// The node must be on this very list, or the wrong count drops.
void tfListRemove(TfListNode* node, TfList* list) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = nullptr;
  node->prev = nullptr;
  list->count--;
}

// The new node takes over the old one's place, so the count stays the same.
void tfListReplace(TfListNode* old_node, TfListNode* new_node) {
  new_node->next = old_node->next;
  new_node->prev = old_node->prev;
  old_node->prev->next = new_node;
  old_node->next->prev = new_node;
  old_node->next = nullptr;
  old_node->prev = nullptr;
}

// Counting the steps keeps the sentinel from being passed to match. Only a result of exactly 1 is
// a hit.
TfListNode* tfListFind(TfList* list, int32_t (*match)(TfListNode* node, void* key), void* key) {
  TfListNode* node = list->first;
  for (uint32_t i = 0; i < list->count; ++i, node = node->next) {
    if (match(node, &key) == 1) return node;
  }
  return nullptr;
}

// Every node must begin a tfRawAlloc buffer.
void tfListFreeAll(TfList* list) {
  TfListNode* node = list->first;
  uint32_t n = list->count;
  for (uint32_t i = 0; i < n; ++i) {
    TfListNode* next = node->next;
    tfRawFree(node);
    node = next;
  }
  tfListInit(list);
}
