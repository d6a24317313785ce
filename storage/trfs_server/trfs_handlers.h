#pragma once
// The server's handling of TRFS requests: the dispatcher and one handler per request code, each
// one transaction of the core.  The worker loop (and the host tests) hand in what a receive
// brought; the reply and its data come back in the worker's buffers.
#include <stdint.h>

#include "storage/trfs/trfs_core.h"
#include "storage/trfs/trfs_protocol.h"

// Runs one accepted request under the worker's client lock (taken by the caller).  data holds
// the request's outgoing data on entry and the reply data (reply->dataLength bytes) on return.
void trfs_dispatch(TrfsWorker* worker, TrfsRequest* request, uint8_t* data, uint32_t maxData,
                   TrfsReply* reply);

// Checks a received request, takes the client lock, dispatches it and releases the lock; a
// request that fails the checks is answered without dispatch (-1 and its errno, no data).
void trfs_serve(TrfsWorker* worker, const TrfsReceived* received, uint8_t* data, uint32_t maxData,
                TrfsReply* reply);
