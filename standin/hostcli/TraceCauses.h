// Reads the driver's own trace lines as the host trace function (command 15)
// receives them, one port at a time, and turns them into what an integrator
// needs: for each failed request the reason lines that belong to it with the
// ADS result code or socket error in plain words, and the port's connection
// state (connected, connect failed, connection lost, when the next attempt is).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hostcli {

// One reason: a line the driver traced, and what it means.
struct Cause {
  std::string Trace;    // the driver's line as traced ("" when the reason is the program's own)
  std::string Meaning;  // plain words
};

// A change of the port's connection state.
struct PortEvent {
  std::string State;         // "connected", "connect_failed", "disconnected"
  std::string Detail;        // plain words
  std::string Trace;         // the driver's line behind it
  double NextAttemptS = -1;  // seconds until the driver tries again (-1: none announced)
};

// Where a read lies in ADS terms, to find its item in a sum read.
struct ItemKey {
  uint32_t IndexGroup = 0, ByteOffset = 0, ByteSize = 0;
};

class CauseTracker {
 public:
  // watchTimeMs: the driver's WatchTime (its pause before a reconnect);
  // timeOutMs: the port's TimeOut; reconnectDelayMs: the port's
  // ReconnectDelay (0: not set); routers: the addresses in its router key.
  CauseTracker(uint32_t watchTimeMs, uint32_t timeOutMs, uint32_t reconnectDelayMs = 0, int routers = 1);

  // Feeds one trace line with the bytes attached to it; true with *event when
  // the line changes the connection state.
  bool Feed(const std::string &text, const std::vector<uint8_t> &data, PortEvent *event);

  // The causes recorded for the request record the driver traced as
  // dcbAddress (its low 32 bits), removed when taken; key (may be null) finds
  // the request's own item in a sum read.
  std::vector<Cause> Take(uint32_t dcbAddress, const ItemKey *key);

  bool Connected() const { return connected_; }
  // Whether a connection was made at any time.
  bool EverConnected() const { return everConnected_; }

 private:
  struct SumItem {
    ItemKey Key;
    std::string Trace;
    bool HasResult = false;
    int64_t Result = 0;
  };
  struct Answer {
    int32_t Error = 0;
    std::string Reason, Trace;
    std::vector<Cause> Causes;
    std::vector<SumItem> Items;
  };

  void StartRequest(const std::string &text, bool sum);
  // An item of a sum read or sum write, from its trace line of this format.
  void AddSumItem(const std::string &text, const char *format);
  void AddRequestCause(const Cause &c) { request_.push_back(c); }
  bool Disconnect(const std::string &text, const std::string &detail, PortEvent *event);
  void Answered(const std::string &text);
  std::string RetryText() const;
  // The driver's pause before its next attempt, as it computes it after an
  // attempt that made a connection or did not.
  uint32_t NextPause(bool connectionWasMade);
  bool ConnectFailed(const std::string &text, const std::string &meaning, bool attemptEnds, PortEvent *event);

  uint32_t watchTimeMs_, timeOutMs_, reconnectDelayMs_, nextDelayMs_;
  int routers_;
  uint32_t lastPauseMs_;
  bool connected_ = false;
  bool everConnected_ = false;
  bool readBeforeWrite_ = false;
  bool closedAfterTimeOut_ = false;  // the driver itself ended the connection on a time-out
  std::string endpoint_;             // the router's address and TCP port of the last connect tried
  std::vector<Cause> request_;       // since the current request started
  std::vector<SumItem> items_;       // of the current sum read
  std::vector<Cause> connection_;    // why the port is not connected (until it connects)
  std::vector<Cause> device_;        // the last device-information failure
  std::map<uint32_t, Answer> answers_;
};

// The DoReply lines of the driver: operation, record address, command, driver
// error and reason; false for any other line.
bool ParseDoReply(const std::string &text, std::string *operation, uint32_t *dcb, int *command, int *error,
                  std::string *reason);

// The socket error of a driver's "ADSThread: Failed to connect" line (0 when it names none).
int64_t ConnectFailureSocketError(const std::string &text);

}  // namespace hostcli
