// The port's periodic host timer: answers the control queues and keeps the rates.
#pragma once

#include <cstdint>

#include "HostAbi.h"

struct PortContext;

extern "C" void ORV_CDECL RequestTimer(int32_t portIndex);

// What a walk over the control queues did: it answered requests, and some are
// still waiting (a unit open for its device's information).
struct ControlAnswers {
  bool answered = false;
  bool waiting = false;
};
// The connection thread's share of the timer's work: once a request was queued
// on a ControlQueue (ControlPending), the queues are walked as a tick walks
// them, so an idle port answers a unit open of a known device, or a device
// version or name, without waiting for the next tick.
ControlAnswers AnswerControlQueues(PortContext *port);
