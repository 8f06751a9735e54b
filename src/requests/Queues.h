// The per-unit request queues: AppendDCB accepts and queues, DoReply hands back.
#pragma once

#include <cstdint>

#include "HostAbi.h"

struct PortContext;
struct DetachedAnswer;

constexpr int32_t DeviceVersionType = 0x10000000;
constexpr int32_t DeviceNameType = 0x11000000;

void AppendDCB(DCB *dcb);
int32_t DoReply(PortContext *port, DCB *dcb, int32_t error);

// Queue walks answer in two steps. While walking, each DCB to be answered is
// taken off its queue and noted with its answer; once the walk is done the
// noted answers are handed back one by one, all under PortLock. A completion
// function may then cancel, close or queue anything: a cancel empties the
// entry of a noted DCB it takes, and what it queues waits for the next walk.
void BeginDetachedAnswers(PortContext *port);
// Takes dcb off `queue` and notes it; false (the DCB stays queued, for a later
// walk) when no room is left for the note.
bool DetachForAnswer(PortContext *port, void *queue, DCB *dcb, int32_t error, const char *reason);
// The next noted answer whose DCB no cancel has taken; false when none is left
// (the notes are then emptied).
bool NextDetachedAnswer(PortContext *port, DetachedAnswer *answer);
