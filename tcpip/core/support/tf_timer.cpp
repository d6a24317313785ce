// The stack clock and the list of StackTimers run by the server's 10 ms timer job.
#include "tcpip/core/tf_core.h"

TfClock tfClock = {0, 10, 0};

namespace {
struct TimerList {
  StackTimer* head;
  StackTimer* tail;
  TfLock lock;      // the list and every timer's fields
  TfLock passLock;  // serialises whole passes
  uint32_t passLimit;
};
TimerList g_timers;

void tfTimerAppend(StackTimer** head, StackTimer** tail, StackTimer* t) {
  t->next = nullptr;
  if (*tail) (*tail)->next = t; else *head = t;
  *tail = t;
}

void tfTimerRunReleases(StackTimer* t) {
  while (t->pendingReleases > 0) {
    t->pendingReleases--;
    if (t->release) {
      tfUnlock(&g_timers.lock);
      t->release(t);
      tfLock(&g_timers.lock);
    }
  }
}

// The timer has left every list: its release runs once more and its record goes back.
void tfTimerFinish(StackTimer* t) {
  // The release may free a record that belongs to its caller: read what is needed first.
  bool callers = (t->flags & TF_TIMER_CALLER_RECORD) != 0;
  t->cancelled = 0;
  t->flags &= static_cast<uint8_t>(~TF_TIMER_ON_LIST);
  if (t->release) {
    t->pendingReleases++;
    tfTimerRunReleases(t);
  }
  if (!callers) tfRecordFree(t, TF_RECORD_TIMER);
}
}  // namespace

void tfTimerReset(void) {
  g_timers.head = nullptr;
  g_timers.tail = nullptr;
  g_timers.passLimit = 0;
}

void tfTimerSetPassLimit(uint32_t limit) { g_timers.passLimit = limit; }

StackTimer* tfTimerStart(StackTimer* timer, TfTimerRoutine routine, TfTimerRelease release,
                         const uint32_t* first, const uint32_t* second, uint32_t period,
                         uint8_t flags) {
  tfLock(&g_timers.lock);
  bool caller = timer != nullptr;
  uint8_t kept = 0;
  if (!timer) {
    timer = static_cast<StackTimer*>(tfRecordAlloc(TF_RECORD_TIMER));
    if (!timer) tfOsFatal("tfTimerStart", "No memory for a timer");
  } else {
    if (timer->cancelled) {
      timer->cancelled = 0;
      if (timer->release) timer->pendingReleases++;
    }
    kept = timer->flags & (TF_TIMER_ON_LIST | TF_TIMER_RUNNING);
  }
  timer->start = tfClock.now;
  timer->period = period;
  timer->routine = routine;
  timer->release = release;
  timer->first = first ? *first : 0;
  timer->second = second ? *second : 0;
  timer->suspended = (flags & TF_TIMER_SUSPENDED) ? 1 : 0;
  timer->expired = 0;
  timer->flags = static_cast<uint8_t>((flags & ~TF_TIMER_SUSPENDED) | kept |
                                      (caller ? TF_TIMER_CALLER_RECORD : 0));
  if (!(kept & TF_TIMER_ON_LIST)) {
    timer->flags |= TF_TIMER_ON_LIST;
    // A timer whose routine is running is put back by the pass.
    if (!(kept & TF_TIMER_RUNNING)) tfTimerAppend(&g_timers.head, &g_timers.tail, timer);
  }
  tfUnlock(&g_timers.lock);
  return timer;
}

StackTimer* tfTimerStartSimple(TfTimerRoutine routine, const uint32_t* first,
                               const uint32_t* second, uint32_t period, uint8_t flags) {
  return tfTimerStart(nullptr, routine, nullptr, first, second, period, flags);
}

void tfTimerRestart(StackTimer* timer, uint32_t period) {
  tfLock(&g_timers.lock);
  if (!timer->cancelled) {
    timer->suspended = 0;
    timer->period = period;
    timer->start = tfClock.now;
    timer->expired = 0;
  }
  tfUnlock(&g_timers.lock);
}

uint32_t tfTimerRemaining(const StackTimer* timer) {
  if (timer->cancelled) return 0;
  uint32_t elapsed = tfClock.now - timer->start;
  return elapsed >= timer->period ? 0 : timer->period - elapsed;
}

void tfTimerCancel(StackTimer* timer) { timer->cancelled = 1; }

void tfTimerTick(void) {
  uint32_t before = tfClock.now;
  tfClock.now += tfClock.tickPeriod;
  if (tfClock.now < before) tfClock.wraps++;
}

void tfTimerRunDue(void) {
  tfRandomStep();
  tfLock(&g_timers.passLock);
  tfLock(&g_timers.lock);
  StackTimer* detached = g_timers.head;
  g_timers.head = nullptr;
  g_timers.tail = nullptr;
  StackTimer* keep_head = nullptr;
  StackTimer* keep_tail = nullptr;
  uint32_t calls = 0;
  while (detached) {
    StackTimer* t = detached;
    detached = t->next;
    t->next = nullptr;
    tfTimerRunReleases(t);
    if (t->cancelled) {
      tfTimerFinish(t);
      continue;
    }
    bool limit_reached = g_timers.passLimit != 0 && calls >= g_timers.passLimit;
    if (!t->suspended && !limit_reached && tfClock.now - t->start >= t->period) {
      ++calls;
      t->flags |= TF_TIMER_RUNNING;
      t->flags &= static_cast<uint8_t>(~TF_TIMER_ON_LIST);
      t->expired = 1;
      uint32_t a = t->first, b = t->second;
      tfUnlock(&g_timers.lock);
      t->routine(t, &a, &b);
      tfLock(&g_timers.lock);
      t->expired = 0;
      t->flags &= static_cast<uint8_t>(~TF_TIMER_RUNNING);
      bool rearmed = (t->flags & TF_TIMER_ON_LIST) != 0;
      if ((!(t->flags & TF_TIMER_PERIODIC) && !rearmed) || t->cancelled) {
        tfTimerFinish(t);
      } else {
        if (!rearmed) t->start = tfClock.now;
        t->flags |= TF_TIMER_ON_LIST;
        tfTimerAppend(&g_timers.head, &g_timers.tail, t);
      }
    } else {
      tfTimerAppend(&keep_head, &keep_tail, t);
    }
  }
  // Timers not yet due go back in front of those re-appended during the pass.
  if (keep_head) {
    keep_tail->next = g_timers.head;
    if (!g_timers.tail) g_timers.tail = keep_tail;
    g_timers.head = keep_head;
  }
  tfUnlock(&g_timers.lock);
  tfUnlock(&g_timers.passLock);
  // What the expiries sent to ourselves (and anything no other drain point took) goes up now.
  tfLoopbackDeliver();
}
