// Device notifications of a port (port key UseNotifications): a table of the
// byte ranges that reads name, each with the device's notification handle and
// the last sample the device pushed for it. Reads whose range holds a fresh
// sample are answered from it on the connection thread's pass, without an
// exchange; every other read goes to the wire, and a range read from the wire
// is added as a notification on a later pass.
//
// Threads: the receive thread stores samples, the connection thread adds,
// serves, ends and deletes, a closing host thread asks the connection thread
// to delete what is live. All of the table is guarded by PortLock.
#pragma once

#include <cstdint>

#include "HostAbi.h"

struct PortContext;
struct UnitContext;
struct CADSSymbol;

// Adds and deletes one pass of the connection thread makes at most, so that a
// first poll of many tags costs a few exchanges per pass, not a stall.
constexpr int32_t kNotificationChangesPerPass = 32;
// How long a close waits for the connection thread to delete the port's
// notifications on the wire.
constexpr uint32_t kNotificationCloseMs = 2000;
// Statistics values of a port with notifications (named only then).
constexpr int kStatNotificationReads = 11;  // reads answered from a sample
constexpr int kStatNotifications = 12;      // notifications live now

// Port open: creates the port's table when UseNotifications is set (false
// when memory ran out); port close: frees it.
bool CreateNotifications(PortContext *port);
void FreeNotifications(PortContext *port);

// The work cycle, before it builds its batch: answers the unit's queued reads
// whose range holds a fresh sample; true when it handed one back. *full is
// set when it answered as many as one pass may: more of them may be queued,
// and the cycle leaves the wire to the next pass, whose serving comes first,
// rather than send reads that a sample could answer.
bool ServeFromNotifications(PortContext *port, UnitContext *unit, bool *full);
// CompleteItem, for every item an exchange carried out (cancelled ones
// included): a read that succeeded is noted for an add, a write makes the
// samples of overlapping ranges stale.
void NoteCompletedItem(PortContext *port, UnitContext *unit, const CADSSymbol &item, int command,
                       int32_t result);
// The connection thread, once per work pass: adds, ends and deletes
// notifications (a bounded number), and deletes all of them when a close asks.
void NotificationWork(PortContext *port);
// The connection thread, once the connection has ended: every notification
// has ended with it, and refused ranges may be tried again on the next one.
void EndNotifications(PortContext *port);
// A host thread closing the port (not from inside the driver): lets the
// connection thread delete the live notifications while the connection
// stands, waiting at most kNotificationCloseMs.
void DeleteNotificationsBeforeClose(PortContext *port);
// Notifications live now (tests, the host program through the statistics).
int32_t LiveNotifications(PortContext *port);

// For callers without a device (tests, the in-memory fuzz target): makes the
// read range of `item` on `unit` a live notification with `handle`, as an
// answered add does (false when the range or handle is taken), and copies the
// range's fresh sample, as a serving pass would take it, into `out` (false
// when it has none; `out` may be null: the work cycle's batch walk asks
// whether a read is left to the serving).
bool PlaceNotification(PortContext *port, UnitContext *unit, const CADSSymbol &item, uint32_t handle);
bool FreshNotificationSample(PortContext *port, UnitContext *unit, const CADSSymbol &item, uint8_t *out);
