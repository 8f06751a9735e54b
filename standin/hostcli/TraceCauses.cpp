/*
 * Sorts each trace line by its wording and collects the reasons in separate lists for the current
 * request, the connection and the device information. A failed DoReply line copies the lists that
 * fit its reason into an answer stored under the record's address, and Take hands that answer out
 * once. Reason lines are tied to a request by order alone, so lines must be fed as traced, with
 * one tracker per port. Connection changes run beside this: they fill the caller's event and
 * advance a pause that follows the driver's backoff.
 */
#include "TraceCauses.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ResultCodes.h"
#include "Text.h"

namespace hostcli {

namespace {

// Whole seconds print without a fraction, others with one decimal: 2000 gives "2 s", 7500 gives
// "7.5 s".
std::string Seconds(uint32_t ms) {
  char b[32];
  if (ms % 1000 == 0) {
    std::snprintf(b, sizeof b, "%u s", ms / 1000);
  } else {
    std::snprintf(b, sizeof b, "%.1f s", ms / 1000.0);
  }
  return b;
}

}  // namespace

// The outputs are written only once the whole pattern has matched, so a false return leaves them
// untouched.
bool ParseDoReply(const std::string &text, std::string *operation, uint32_t *dcb, int *command, int *error,
                  std::string *reason) {
  const size_t at = text.find(" DoReply ->");
  if (at == std::string::npos || at == 0) return false;
  const char *p = text.c_str() + at + std::strlen(" DoReply ->");
  while (*p == ' ') ++p;
  unsigned address = 0;
  int cmd = 0, err = 0, used = 0;
  // %n does not count as a conversion, so a full match returns 3; used then holds the offset just
  // past the error number.
  if (std::sscanf(p, "DCB: 0x%x, Cmd: %d, DriverError: %d%n", &address, &cmd, &err, &used) != 3) return false;
  *operation = text.substr(0, at);
  *dcb = address;
  *command = cmd;
  *error = err;
  reason->clear();
  const char *r = std::strstr(p + used, "(Reason: ");
  // The reason counts only when it follows the error number after exactly one character:
  // "DriverError: 23 (Reason: ConnectionFailed)" gives 23 and "ConnectionFailed". Without it, or
  // without the closing parenthesis, the reason stays empty and the line is still accepted.
  if (r == p + used + 1) {
    r += std::strlen("(Reason: ");
    const char *end = std::strchr(r, ')');
    if (end != nullptr) reason->assign(r, static_cast<size_t>(end - r));
  }
  return true;
}

// The two names are looked for first and give their Winsock numbers, so a number in the line
// matters only when neither name is there.
int64_t ConnectFailureSocketError(const std::string &text) {
  long long n = 0;
  if (text.find("'WSAECONNABORTED'") != std::string::npos) return 10053;
  if (text.find("'WSAETIMEDOUT'") != std::string::npos) return 10060;
  return NumberAfter(text, "WSAError: ", &n) ? n : 0;
}

// lastPauseMs_ starts at the first pause that would apply, so RetryText has a figure even before
// an attempt has failed.
CauseTracker::CauseTracker(uint32_t watchTimeMs, uint32_t timeOutMs, uint32_t reconnectDelayMs, int routers)
    : watchTimeMs_(watchTimeMs),
      timeOutMs_(timeOutMs),
      reconnectDelayMs_(reconnectDelayMs),
      nextDelayMs_(reconnectDelayMs),
      routers_(routers < 1 ? 1 : routers),
      lastPauseMs_(reconnectDelayMs != 0 ? std::min(reconnectDelayMs, watchTimeMs) : watchTimeMs) {}

// Each call moves the backoff on, so call it once per ended attempt. With ReconnectDelay 2000 and
// WatchTime 10000, failed attempts give 2000, 4000, 8000, 10000 and then 10000 again; a connection
// that was made starts over at 2000.
uint32_t CauseTracker::NextPause(bool connectionWasMade) {
  if (reconnectDelayMs_ == 0) return lastPauseMs_ = watchTimeMs_;
  if (connectionWasMade) nextDelayMs_ = reconnectDelayMs_;
  lastPauseMs_ = std::min(nextDelayMs_, watchTimeMs_);
  // Doubling in 64 bits keeps a large delay from wrapping round before the cap is applied.
  nextDelayMs_ = static_cast<uint32_t>(std::min<uint64_t>(2ull * nextDelayMs_, watchTimeMs_));
  return lastPauseMs_;
}

std::string CauseTracker::RetryText() const {
  return "the driver tries again " + Seconds(lastPauseMs_) + " after the attempt ended (" +
         (reconnectDelayMs_ != 0 ? "ReconnectDelay, doubled after each failed attempt up to WatchTime"
                                 : "WatchTime") +
         "; queued requests are answered 23 ConnectionFailed meanwhile)";
}

bool CauseTracker::ConnectFailed(const std::string &text, const std::string &meaning, bool attemptEnds,
                                 PortEvent *event) {
  connected_ = false;
  // With several router addresses each one's failure is a reason; the
  // attempt ends when the last one failed.
  if (routers_ > 1 && !attemptEnds) {
    // A list that already holds an entry per router is taken as a finished round. With two
    // routers, two failures and the closing line leave three entries, so the next round's first
    // failure starts a new list.
    if (connection_.size() >= static_cast<size_t>(routers_)) connection_.clear();
    connection_.push_back({text, meaning});
    return false;
  }
  // With one router the newest failure replaces the last, so repeated attempts do not pile up.
  if (routers_ == 1) connection_.assign(1, {text, meaning});
  if (routers_ > 1) connection_.push_back({text, meaning});
  event->State = "connect_failed";
  // One router: the state says where the connect went and why it failed.
  const size_t colon = meaning.find(" failed: ");
  // The 9 is the length of " failed: ": "the connect to X failed: Y" becomes "to X: Y". Meanings
  // without that phrase are used whole.
  event->Detail = routers_ == 1 && colon != std::string::npos
                      ? (endpoint_.empty() ? "" : "to " + endpoint_ + ": ") + meaning.substr(colon + 9)
                      : meaning;
  event->Trace = text;
  // Failures of single addresses in a group return earlier, so the pause doubles once per round
  // and not once per address.
  event->NextAttemptS = NextPause(false) / 1000.0;
  return true;
}

void CauseTracker::StartRequest(const std::string &text, bool sum) {
  request_.clear();
  items_.clear();
  (void)text;
  (void)sum;
}

// The reason is stored even when the port is already down, but only the step from connected to
// disconnected fills the event and restarts the backoff. Several lines about one loss therefore
// report it once.
bool CauseTracker::Disconnect(const std::string &text, const std::string &detail, PortEvent *event) {
  connection_.assign(1, {text, detail});
  if (!connected_) return false;
  connected_ = false;
  event->State = "disconnected";
  event->Detail = detail;
  event->Trace = text;
  event->NextAttemptS = NextPause(true) / 1000.0;
  return true;
}

void CauseTracker::Answered(const std::string &text) {
  std::string operation, reason;
  uint32_t dcb = 0;
  int command = 0, error = 0;
  // Successful replies store nothing, so Take returns an empty list for a record that has only
  // succeeded.
  if (!ParseDoReply(text, &operation, &dcb, &command, &error, &reason) || error == 0) return;
  Answer a;
  a.Error = error;
  a.Reason = reason;
  a.Trace = text;
  if (reason == "ConnectionFailed") {
    a.Causes = connection_;
    if (a.Causes.empty()) a.Causes.push_back({"", "the port is not connected to its router"});
    a.Causes.push_back({"", RetryText()});
  } else if (reason == "ReadRequestFailed" || reason == "SingleWriteRequestFailed") {
    // The lists are copied and not cleared, because several records can be answered from one sum
    // request; Take later picks the item that belongs to each.
    a.Causes = request_;
    a.Items = items_;
  } else if (reason == "WatchtimeTimeout") {
    // Dividing before multiplying keeps the product within 32 bits; a WatchTime of 10000 gives
    // 7500, shown as "7.5 s".
    a.Causes.push_back({"", "the device did not answer within three quarters of WatchTime (" +
                                Seconds(watchTimeMs_ / 4 * 3) + ")"});
    for (const Cause &c : device_) a.Causes.push_back(c);
    for (const Cause &c : connection_) a.Causes.push_back(c);
  } else if (reason == "DataTypeDoesNotExist") {
    a.Causes.push_back({"", "the driver knows no data area for the tag's type (use 0 to 11)"});
  } else if (reason == "TooBigDataBlock") {
    a.Causes.push_back({"", "the tag is larger than the request's data area"});
  } else if (reason == "DeviceVersionBadDataType" || reason == "DeviceNameBadDataType") {
    a.Causes.push_back({"", "the device's version and name are read with raw type 7 (text)"});
  }
  // Bounds the answers that nobody takes. The map is sorted by address, so the entry dropped is
  // the one with the lowest address, not the oldest.
  if (answers_.size() > 4096) answers_.erase(answers_.begin());
  answers_[dcb] = a;
}

// All five numbers must parse or the line is ignored. Type is read only to reach Size and is not
// part of the key.
void CauseTracker::AddSumItem(const std::string &text, const char *format) {
  int k = -1, group = 0, offset = 0, type = 0, size = 0;
  if (std::sscanf(text.c_str(), format, &k, &group, &offset, &type, &size) != 5) return;
  // Item 0 starts a batch; a batch split into several sum exchanges goes on counting.
  if (k == 0) StartRequest(text, true);
  readBeforeWrite_ = false;
  SumItem item;
  item.Key = {static_cast<uint32_t>(group), static_cast<uint32_t>(offset), static_cast<uint32_t>(size)};
  item.Trace = text;
  items_.push_back(item);
}

// The first matching branch wins, so the order matters: "recv failed" after a time-out must be
// tested before the plain "recv failed". The event is written only when the result is true.
bool CauseTracker::Feed(const std::string &text, const std::vector<uint8_t> &data, PortEvent *event) {
  long long n = 0;
  if (StartsWith(text, "DCB single read req,") || StartsWith(text, "DCB read-before-write req,")) {
    StartRequest(text, false);
    readBeforeWrite_ = StartsWith(text, "DCB read-before-write req,");
  } else if (StartsWith(text, "DCB single write req,")) {
    // A write that follows a read-before-write belongs to the same request, so the reasons
    // gathered by the read are kept. The flag serves one write; the next starts afresh.
    if (!readBeforeWrite_) StartRequest(text, false);
    readBeforeWrite_ = false;
  } else if (StartsWith(text, "DCB multiple read req ")) {
    AddSumItem(text, "DCB multiple read req %d, Grp:%d, Offs:%d, Type:%d, Size:%d");
  } else if (StartsWith(text, "DCB multiple write req ") &&
             text.find("AdsSyncSumWriteRequest failed") == std::string::npos) {
    // A sum write's answer carries one result per entry, like a sum read's.
    AddSumItem(text, "DCB multiple write req %d, Grp:%d, Offs:%d, Type:%d, Size:%d");
  } else if (StartsWith(text, "DCB multiple write req: AdsSyncSumWriteRequest failed, error code ")) {
    if (NumberAfter(text, "error code ", &n)) AddRequestCause({text, "ADS result " + DescribeAdsResult(n)});
  } else if (StartsWith(text, "AdsSyncReqTcp: Timed out")) {
    const std::string meaning = "no answer within TimeOut (" + std::to_string(timeOutMs_) +
                                " ms): the driver closes the connection (ADS result 1817)";
    AddRequestCause({text, meaning});
    const bool changed = Disconnect(text, "time-out: " + meaning, event);
    // Stays set until the next "Connected to device" line, so later receive failures cannot
    // replace the time-out as the cause.
    closedAfterTimeOut_ = true;
    return changed;
  } else if (StartsWith(text, "ADSThread: recv failed") && closedAfterTimeOut_) {
    // The receive thread sees the socket the driver closed after the time-out:
    // the time-out stays the cause.
    return false;
  } else if (StartsWith(text, "ADSThread: Resolved address '")) {
    const size_t at = text.find("to IP address '");
    if (at != std::string::npos) {
      const size_t from = at + std::strlen("to IP address '");
      // Without a closing quote the count becomes huge and substr takes the rest of the line.
      endpoint_ = text.substr(from, text.find('\'', from) - from);
    }
  } else if (StartsWith(text, "ADSThread: recv failed")) {
    const std::string meaning =
        "the router or PLC closed the connection (a router without a route back to this computer's NetId, "
        "LocalAmsAddress, closes it at once)";
    // Must come before Disconnect, which clears connected_; a failure on a port already down is
    // not charged to the request.
    if (connected_) AddRequestCause({text, meaning});
    return Disconnect(text, meaning, event);
  } else if (StartsWith(text, "ADSRcvThread: recv AMSHEADER")) {
    if (NumberAfter(text, "/Err:", &n) && n != 0)
      AddRequestCause({text, "the AMS header carries error " + DescribeAdsResult(n)});
  } else if (StartsWith(text, "ADSRcvThread: recv ADS Data") && data.size() >= 4) {
    const int64_t result = Le32(data, 0);
    if (result != 0) {
      AddRequestCause({text, "the device answered ADS result " + DescribeAdsResult(result)});
    } else {
      // A sum read's answer: the results of its items follow result and length.
      // A batch too large for one sum read is sent as several: each answer
      // holds the results of the items that have none yet.
      size_t first = 0;
      while (first < items_.size() && items_[first].HasResult) ++first;
      for (size_t k = first; k < items_.size(); ++k) {
        // Bytes 0 to 3 hold the result and 4 to 7 the length, so item results start at 8. With
        // five items, a 20-byte answer fills items 0 to 2, and the next answer goes on at item 3.
        const size_t at = 8 + 4 * (k - first);
        // Items beyond the end of the bytes keep HasResult false, and Take passes over them.
        if (at + 4 > data.size()) break;
        items_[k].HasResult = true;
        items_[k].Result = Le32(data, at);
      }
    }
  } else if (StartsWith(text, "DCB single write req: AdsSyncWriteRequest failed, error code ") ||
             StartsWith(text, "DCB read-before-write req: AdsSyncReadRequest failed, error code ")) {
    if (NumberAfter(text, "error code ", &n)) AddRequestCause({text, "ADS result " + DescribeAdsResult(n)});
  } else if (StartsWith(text, "ADSThread: Failed to connect")) {
    return ConnectFailed(text,
                         "the connect" + (endpoint_.empty() ? std::string() : " to " + endpoint_) +
                             " failed: " + DescribeSocketError(ConnectFailureSocketError(text)),
                         false, event);
  } else if (StartsWith(text, "Failed to Resolve address")) {
    return ConnectFailed(
        text,
        "the router address is neither a dotted IPv4 address nor a known host name, or its TCP port is 0",
        false, event);
  } else if (StartsWith(text, "ADSThread: None of the ")) {
    return ConnectFailed(text, "none of the router addresses connected", true, event);
  } else if (StartsWith(text, "ADSThread: Bind to LocalNetworkAddress") &&
             text.find("failed") != std::string::npos) {
    // Only noted, with no event, since connecting goes on; a successful connect clears the note.
    connection_.push_back(
        {text, "this computer has no such address (LocalNetworkAddress); connecting unbound"});
  } else if (StartsWith(text, "ADSThread: Failed to resolve LocalNetworkAddress")) {
    connection_.push_back({text, "LocalNetworkAddress is not a dotted IPv4 address; connecting unbound"});
  } else if (StartsWith(text, "ADSThread: Connected to device")) {
    connected_ = true;
    everConnected_ = true;
    closedAfterTimeOut_ = false;
    connection_.clear();
    event->State = "connected";
    const size_t at = text.find("local endpoint ");
    // The 15 is the length of "local endpoint "; the text runs to the next comma, or to the end if
    // there is none. NextAttemptS is not written here, so the caller should pass a fresh event.
    event->Detail = at == std::string::npos
                        ? "connected"
                        : "connected from " + text.substr(at + 15, text.find(',', at) - at - 15);
    event->Trace = text;
    return true;
  } else if (StartsWith(text, "ADSThread: Exiting thread (ShutdownThreads: 0")) {
    // The conditional yields a temporary string, so the last meaning is copied before Disconnect
    // replaces connection_. Passing the element directly would hand over a reference into the list
    // being overwritten.
    return Disconnect(text, connection_.empty() ? "the connection ended" : connection_.back().Meaning, event);
  } else if (StartsWith(text, "GetAdsDeviceInfo: Result: Failed") ||
             StartsWith(text, "Could not read Device Info")) {
    device_.push_back({text, "the device information (Read Device Info) could not be read"});
    // Keeps the two newest failures; they are added to an answer only for WatchtimeTimeout.
    if (device_.size() > 2) device_.erase(device_.begin());
  } else if (StartsWith(text, "GetAdsDeviceInfo: Result: Ok")) {
    // Only a device information read that succeeded clears its failure: the
    // driver's "online" line of the pass after a failed read is no success.
    device_.clear();
  } else if (text.find(" DoReply ->") != std::string::npos) {
    Answered(text);
  }
  return false;
}

// The result lists the driver's own reason first, then the stored causes, then the failed result
// of the item that matches key.
std::vector<Cause> CauseTracker::Take(uint32_t dcbAddress, const ItemKey *key) {
  auto it = answers_.find(dcbAddress);
  if (it == answers_.end()) return {};
  Answer a = it->second;
  answers_.erase(it);
  std::vector<Cause> out = a.Causes;
  if (key != nullptr) {
    for (const SumItem &item : a.Items) {
      if (item.Key.IndexGroup != key->IndexGroup || item.Key.ByteOffset != key->ByteOffset ||
          item.Key.ByteSize != key->ByteSize || !item.HasResult || item.Result == 0)
        continue;
      out.push_back(
          {item.Trace, "the device answered this item with ADS result " + DescribeAdsResult(item.Result)});
      // Items with the same key could repeat the message, so the first failed one is enough.
      break;
    }
  }
  if (out.empty() && (a.Reason == "ReadRequestFailed" || a.Reason == "SingleWriteRequestFailed")) {
    out.push_back({"",
                   "no reason line of the driver came with this answer (the device's result codes come "
                   "with the frames, which the program asks the driver for)"});
  }
  // Inserted last, because the check above relies on out being empty when no cause was found.
  out.insert(out.begin(),
             Cause{a.Trace, a.Reason.empty() ? "the driver's answer" : "the driver's reason: " + a.Reason});
  return out;
}

}  // namespace hostcli
