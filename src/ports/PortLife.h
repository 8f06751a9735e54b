// The life of an open port. An open port holds references: one of its own
// from the open until the close begins, one for each of its running threads
// (connection and receive thread), one for each request timer tick under way
// and one for each Driver call that works on it. While any reference is held
// the port's record, lock and arrays stay in place; whoever gives up the last
// one finishes the close (the remaining DCBs go back cancelled, the lock and
// the arrays go, the PortTable entry is emptied). So a close never has to
// wait on the thread it runs on, and no command can find a half-closed port.
#pragma once

#include <cstdint>

#include "HostAbi.h"

struct PortContext;

// A reference held by the calling thread for the length of a scope. It is
// taken only while the port is open or closing (its entry is set and a
// reference is still held); otherwise the hold is empty. An empty hold is
// returned only once a close that is finishing has finished, so a request
// refused for want of a port (18) never races the end of the port's memory.
class PortHold {
 public:
  // Wait::No: the request timer's run. A hold that finds a close finishing is
  // empty at once (the run answers nothing and must not wait for the close),
  // and so is one that comes once the close has begun.
  enum class Wait { Yes, No };
  explicit PortHold(int32_t portIndex, Wait wait = Wait::Yes);
  ~PortHold() { Release(); }
  PortHold(const PortHold &) = delete;
  PortHold &operator=(const PortHold &) = delete;
  PortContext *Port() const { return port_; }
  explicit operator bool() const { return port_ != nullptr; }
  // Gives the reference up before the end of the scope (once).
  void Release();

 private:
  int32_t index_;
  PortContext *port_ = nullptr;
  bool timerHold_ = false;  // a Wait::No hold: a request timer run
};

// References held by the calling thread, over all ports: more than the one of
// the current request means the thread is inside the driver already (a
// completion function, a timer tick, a driver thread).
int32_t PortHoldsOfThisThread();

// Claims a free index for an open (false when another open or an open port
// has it); an open that fails gives the claim back.
bool PortClaimIndex(int32_t portIndex);
void PortUnclaimIndex(int32_t portIndex);
// Opening: the port's own reference and one for its connection thread, taken
// before the thread starts; the entry is set once the thread runs.
void PortBeginOpen(PortContext *port, int32_t portIndex);
void PortGoLive(PortContext *port);
// Undoes PortBeginOpen when the connection thread could not be started.
void PortOpenFailed(PortContext *port);

// A reference for a thread about to be started on the port by a thread that
// holds one; a thread that could not be started gives it back.
void PortAddThreadRef(PortContext *port);
void PortDropThreadRef(PortContext *port);
// The started thread counts the reference as its own, and gives it up as its
// very last touch of the port.
int32_t PortThreadBegins(PortContext *port);
void PortThreadEnds(int32_t tableSlot);
// For the connection thread before it gives up its reference, once the close
// has begun: waits until no request timer run holds the port (none can take a
// hold any more), so a run never gives up the last reference.
void PortWaitForTimerRuns(PortContext *port);

// The first close of an open port wins (true); a later one finds it closing.
bool PortBeginClose(int32_t portIndex);
// A request answered by the thread that finishes the port's close, once the
// driver no longer touches the port memory; the caller holds a reference.
void PortDeferAnswer(int32_t portIndex, DCB *dcb);
// The close gives up the port's own reference. `deferred`, when not null, is
// the close request that the finishing thread completes.
void PortDropOpenRef(int32_t portIndex, DCB *deferred);
// The number of this opening of the index, and a wait until that opening has
// been closed (true), or until `timeoutMs` has passed (false; 0: no limit).
uint32_t PortGeneration(int32_t portIndex);
bool PortWaitClosed(int32_t portIndex, uint32_t generation, uint32_t timeoutMs);

// A record entered in PortTable without an open (no timer, no thread), with
// the port's own reference, and taken out again without a close. For records
// that a caller sets up by hand.
void PortPlaceInTable(PortContext *port, int32_t portIndex);
void PortTakeFromTable(PortContext *port);
