// The client lock, conditions and the volume lock built on them.
//
// Every change of a condition happens under the client lock; a worker that must wait queues its
// wait record first, then gives the lock up and sleeps on its own semaphore, so a wake-up that
// comes between the two is never lost (the semaphore counts it).
#include <string.h>

#include "storage/trfs/trfs_core.h"

void trfs_client_init(TrfsClient* client, TrfsServer* server, uint32_t index, TrfsWorker* workers,
                      uint32_t workerCount) {
  memset(client, 0, sizeof *client);
  client->server = server;
  client->index = index;
  if (workerCount == 0)
    workerCount = 1;
  if (workerCount > 16)
    workerCount = 16;
  client->workerCount = workerCount;
  client->workers = workers;
  for (uint32_t i = 0; i < workerCount; i++) {
    memset(&workers[i], 0, sizeof workers[i]);
    workers[i].client = client;
    workers[i].next = i + 1 < workerCount ? &workers[i + 1] : nullptr;
    trfs_semaphore_init(&workers[i].semaphore);
  }
  for (auto& h : client->handles)
    h.disk = 0xFF;
  trfs_mutex_init(&client->lock);
}

void trfs_client_lock(TrfsWorker* worker) {
  TrfsClient* c = worker->client;
  if (c->workerCount > 1)
    trfs_mutex_lock(&c->lock);
  TRFS_ASSERT(c->holder == nullptr);
  c->holder = worker;
  c->requests++;
}

void trfs_client_unlock(TrfsWorker* worker) {
  TrfsClient* c = worker->client;
  TRFS_ASSERT(c->holder == worker);
  c->holder = nullptr;
  if (c->workerCount > 1)
    trfs_mutex_unlock(&c->lock);
}

void trfs_condition_wait(TrfsWorker* worker, TrfsCondition* condition) {
  TrfsClient* c = worker->client;
  // A single worker has nobody to wait for: waiting would hang for ever.
  TRFS_ASSERT(c->workerCount > 1);
  condition->hasWaiters = 1;
  worker->waitingOn = condition;
  worker->nextWaiting = c->waiting;
  c->waiting = worker;
  trfs_client_unlock(worker);
  trfs_semaphore_wait(&worker->semaphore);
  if (c->workerCount > 1)
    trfs_mutex_lock(&c->lock);
  TRFS_ASSERT(c->holder == nullptr);
  c->holder = worker;
}

void trfs_condition_wake(TrfsClient* client, TrfsCondition* condition) {
  if (!condition->hasWaiters)
    return;
  TrfsWorker** link = &client->waiting;
  while (*link) {
    TrfsWorker* w = *link;
    if (w->waitingOn == condition) {
      *link = w->nextWaiting;
      w->waitingOn = nullptr;
      w->nextWaiting = nullptr;
      trfs_semaphore_release(&w->semaphore);
    } else {
      link = &w->nextWaiting;
    }
  }
  condition->hasWaiters = 0;
}

void trfs_lock_shared(TrfsWorker* worker, TrfsVolume* v) {
  while (v->lock.exclusive || v->exclusiveWanted)
    trfs_condition_wait(worker, &v->lock);
  v->lock.count++;
}

void trfs_lock_exclusive(TrfsWorker* worker, TrfsVolume* v) {
  v->exclusiveWanted++;
  while (v->lock.exclusive || v->lock.count != 0)
    trfs_condition_wait(worker, &v->lock);
  v->exclusiveWanted--;
  v->lock.exclusive = 1;
}

// Waiting "until the count is 1" while holding a shared lock deadlocks two upgraders: each
// holds the count the other waits to drop.  The upgrader gives its shared hold up instead and
// queues for the exclusive lock like anyone else; its caller re-checks what made it upgrade.
void trfs_lock_upgrade(TrfsWorker* worker, TrfsVolume* v) {
  TRFS_ASSERT(v->lock.count > 0 && !v->lock.exclusive);
  v->lock.count--;
  trfs_condition_wake(worker->client, &v->lock);
  trfs_lock_exclusive(worker, v);
}

void trfs_lock_downgrade(TrfsWorker* worker, TrfsVolume* v) {
  TRFS_ASSERT(v->lock.exclusive);
  v->lock.exclusive = 0;
  v->lock.count = 1;
  trfs_condition_wake(worker->client, &v->lock);
}

void trfs_lock_release(TrfsWorker* worker, TrfsVolume* v) {
  if (v->lock.exclusive)
    v->lock.exclusive = 0;
  else {
    TRFS_ASSERT(v->lock.count > 0);
    v->lock.count--;
  }
  trfs_condition_wake(worker->client, &v->lock);
}
