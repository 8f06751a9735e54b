/*
 * Turns watched memory ranges into notification payloads. NotificationTable keeps one entry per
 * handle; Check reads the entries whose time has come and queues samples, Due and NextWake tell
 * the caller when there is something to do, and TakeFrames empties the queue into payloads grouped
 * by address and stamp. Faults are applied while the frames are built. The table's methods take no
 * lock, so a call that changes it must not overlap with another call.
 */
#include "Notifications.h"

#include <algorithm>
#include <cstring>

#include "Wire.h"

namespace plcsim {

namespace {
constexpr uint16_t kCmdAddNotification = 6, kCmdDeleteNotification = 7;
constexpr size_t kAddPayloadSize = 40;
constexpr uint32_t kMinCycleMs = 1;  // a cycle time of 0 checks every millisecond
constexpr uint8_t kFaultFill = 0xEE;
// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;

// The first point of the cycle's grid after now: notifications of one cycle
// time are checked together, as a PLC task checks them in one task cycle, so
// samples of one check share a stamp.
NotifyClock::time_point NextGridPoint(NotifyClock::time_point now, std::chrono::milliseconds cycle) {
  const auto since = now.time_since_epoch();
  const auto step = std::chrono::duration_cast<NotifyClock::duration>(cycle);
  // The division finds the grid step that now lies in, and + 1 moves to the next: at 1234 ms with
  // a 100 ms cycle, 12 + 1 gives 1300, and at exactly 1300 the result is 1400. A cycle of 0 would
  // divide by zero; Check passes at least kMinCycleMs.
  return NotifyClock::time_point((since / step + 1) * step);
}

bool SameAddress(const AmsAddress &a, const AmsAddress &b) {
  return std::memcmp(a.NetId, b.NetId, 6) == 0 && a.Port == b.Port;
}

void PutU64(std::vector<uint8_t> &out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void SetU32(std::vector<uint8_t> &out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Builds one notification payload stamp by stamp: length, stamp count, then
// per stamp the time, the sample count and the samples.
class PayloadBuilder {
 public:
  // Reserves the length and the stamp count, which are known only at the end; Finish fills them
  // in.
  PayloadBuilder() {
    PutU32(bytes_, 0);
    PutU32(bytes_, 0);
  }
  size_t Size() const { return bytes_.size(); }
  bool Empty() const { return stamps_ == 0; }
  // A sample joins the open stamp when its time equals the last one, else it opens a new stamp.
  // Earlier stamps are not searched, so times 100, 200, 100 make three stamps.
  void AddSample(uint64_t stamp, uint32_t handle, const std::vector<uint8_t> &data) {
    if (stamps_ == 0 || stamp != stamp_) {
      stamp_ = stamp;
      ++stamps_;
      PutU64(bytes_, stamp);
      // Kept as an offset and not a pointer, because the vector may move its bytes as it grows.
      countAt_ = bytes_.size();
      PutU32(bytes_, 0);
    }
    PutU32(bytes_, handle);
    PutU32(bytes_, static_cast<uint32_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    SetU32(bytes_, countAt_, GetU32(bytes_.data() + countAt_) + 1);
  }
  // The length leaves out its own 4 bytes: one stamp with one 2-byte sample takes 8 + 12 + 8 + 2 =
  // 30 bytes, and the field says 26. The bytes are moved out, so the builder must be replaced
  // before it is used again.
  std::vector<uint8_t> Finish() {
    SetU32(bytes_, 0, static_cast<uint32_t>(bytes_.size() - 4));
    SetU32(bytes_, 4, stamps_);
    return std::move(bytes_);
  }
  // The last stamp claims one sample more than it carries.
  void OverrunLastStamp() { SetU32(bytes_, countAt_, GetU32(bytes_.data() + countAt_) + 1); }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t stamps_ = 0;
  uint64_t stamp_ = 0;
  size_t countAt_ = 0;
};
}  // namespace

int32_t ParseAddNotification(const std::vector<uint8_t> &payload, AddNotificationRequest *out) {
  // The fields read below end at byte 24; the remaining 16 bytes must be present but are not
  // looked at.
  if (payload.size() != kAddPayloadSize) return kAdsInvalidSize;
  const uint8_t *p = payload.data();
  out->IndexGroup = GetU32(p);
  out->IndexOffset = GetU32(p + 4);
  out->Length = GetU32(p + 8);
  out->Mode = GetU32(p + 12);
  out->MaxDelayMs = GetU32(p + 16);
  out->CycleTimeMs = GetU32(p + 20);
  return 0;
}

// Records the range of an add request from 12 bytes on, even when ParseAddNotification rejects the
// payload for its size.
void DecodeNotificationRequest(const std::vector<uint8_t> &payload, RecordedRequest &r) {
  if (r.CommandId == kCmdAddNotification && payload.size() >= 12) {
    r.IndexGroup = GetU32(payload.data());
    r.IndexOffset = GetU32(payload.data() + 4);
    r.ReadLength = GetU32(payload.data() + 8);
  } else if (r.CommandId == kCmdDeleteNotification && payload.size() >= 4) {
    r.NotificationHandle = GetU32(payload.data());
  }
}

uint64_t FileTimeNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
  return kUnixEpochFileTime + static_cast<uint64_t>(ticks);
}

void NotificationTable::Add(uint32_t handle, const AddNotificationRequest &request, const AmsAddress &client,
                            const AmsAddress &device, NotifyClock::time_point now) {
  Entry &e = entries_[handle];
  e.Request = request;
  e.Client = client;
  e.Device = device;
  // Makes the entry due at the next Check instead of one cycle later.
  e.NextCheck = now;
}

bool NotificationTable::Remove(uint32_t handle) {
  if (!entries_.erase(handle)) return false;
  // Samples already queued for the handle go too, so none is sent after the removal.
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [handle](const Sample &s) { return s.Handle == handle; }),
                 pending_.end());
  return true;
}

std::vector<NotificationInfo> NotificationTable::List(int connection) const {
  std::vector<NotificationInfo> out;
  for (const auto &item : entries_) {
    const AddNotificationRequest &q = item.second.Request;
    out.push_back({connection, item.first, q.IndexGroup, q.IndexOffset, q.Length, q.Mode, q.MaxDelayMs,
                   q.CycleTimeMs, item.second.SamplesSent});
  }
  return out;
}

void NotificationTable::Check(const DeviceMemory &memory, NotifyClock::time_point now, uint64_t fileTime,
                              bool sample) {
  std::vector<uint8_t> value;
  for (auto &item : entries_) {
    Entry &e = item.second;
    if (e.NextCheck > now) continue;
    // Checks missed while the thread was late are not made up in a burst.
    e.NextCheck = NextGridPoint(now, std::chrono::milliseconds(std::max(kMinCycleMs, e.Request.CycleTimeMs)));
    // NextCheck has already moved on, so a check made with sample false is lost and not caught up
    // later.
    if (!sample) continue;
    value.resize(e.Request.Length);
    if (memory.Read(e.Request.IndexGroup, e.Request.IndexOffset, e.Request.Length, value.data()) != 0)
      continue;
    const bool cyclic = e.Request.Mode == kNotifyCyclic;
    // Any mode but kNotifyCyclic queues a sample on change only, compared with the last value
    // queued, which may not have been sent yet. Sampled lets the first value through, when Last
    // holds nothing to compare with.
    if (!cyclic && e.Sampled && value == e.Last) continue;
    e.Last = value;
    e.Sampled = true;
    // The sample may wait up to MaxDelayMs to share a frame with others; with 0 it is due at once.
    pending_.push_back({item.first, e.Client, e.Device, fileTime, value,
                        now + std::chrono::milliseconds(e.Request.MaxDelayMs)});
  }
}

bool NotificationTable::GiveUp(uint32_t handle, NotifyClock::time_point now, uint64_t fileTime) {
  auto it = entries_.find(handle);
  if (it == entries_.end()) return false;
  // Copied before Remove, which erases the entry that it refers to. Remove also drops the handle's
  // queued samples, so this empty one is all that is left for it.
  const Sample empty{handle, it->second.Client, it->second.Device, fileTime, {}, now};
  Remove(handle);
  pending_.push_back(empty);
  return true;
}

bool NotificationTable::Due(NotifyClock::time_point now) const {
  return std::any_of(pending_.begin(), pending_.end(), [now](const Sample &s) { return s.SendBy <= now; });
}

NotifyClock::time_point NotificationTable::NextWake() const {
  // Stays at max() when there are neither entries nor samples, so nothing calls for a wake-up.
  NotifyClock::time_point wake = NotifyClock::time_point::max();
  for (const auto &item : entries_) wake = std::min(wake, item.second.NextCheck);
  for (const Sample &s : pending_) wake = std::min(wake, s.SendBy);
  return wake;
}

std::vector<NotificationTable::Frame> NotificationTable::TakeFrames(NotificationFaultKind fault,
                                                                    size_t maxPayload) {
  std::vector<Frame> frames;
  if (pending_.empty()) return frames;
  std::deque<Sample> samples;
  // Takes the whole queue and not just the samples that are due, so one due sample carries the
  // waiting ones along.
  samples.swap(pending_);
  if (fault == NotificationFaultKind::GiveUp) {
    // The first sample goes out empty and its handle is given up; later
    // samples of that handle are not sent.
    const uint32_t handle = samples.front().Handle;
    entries_.erase(handle);
    samples.front().Data.clear();
    // Starts after the first sample, which has the same handle and must stay.
    samples.erase(std::remove_if(samples.begin() + 1, samples.end(),
                                 [handle](const Sample &s) { return s.Handle == handle; }),
                  samples.end());
  }

  PayloadBuilder builder;
  Frame frame;
  bool first = true;
  auto finish = [&] {
    // Has to run before Finish moves the bytes out. The lambda is called only with a non-empty
    // builder, so there is a stamp to alter.
    if (first && fault == NotificationFaultKind::Truncated) builder.OverrunLastStamp();
    frame.Payload = builder.Finish();
    frames.push_back(std::move(frame));
    frame = Frame{};
    builder = PayloadBuilder();
    first = false;
  };
  for (Sample &s : samples) {
    const size_t need = 16 + s.Data.size() + 1;  // a stamp header, a sample header, the data, a fault byte
    // A frame has one client and one device address, so a change of either starts a new frame. The
    // test is skipped for an empty builder, so a sample larger than maxPayload still goes out, in
    // a frame of its own.
    if (!builder.Empty() && (builder.Size() + need > maxPayload || !SameAddress(frame.Client, s.Client) ||
                             !SameAddress(frame.Device, s.Device)))
      finish();
    if (builder.Empty()) {
      frame.Client = s.Client;
      frame.Device = s.Device;
      // The extra sample has the stamp and size of the real one and goes ahead of it, so the real
      // sample follows within the same stamp.
      if (first && fault == NotificationFaultKind::UnknownHandle) {
        builder.AddSample(s.Stamp, kUnknownNotificationHandle,
                          std::vector<uint8_t>(s.Data.size(), kFaultFill));
        ++frame.Samples;
      }
    }
    // Samples is 0 only before the first sample of a frame, so just one sample grows: 4 bytes of
    // data become 5.
    if (first && fault == NotificationFaultKind::WrongSampleSize && frame.Samples == 0)
      s.Data.push_back(kFaultFill);
    builder.AddSample(s.Stamp, s.Handle, s.Data);
    ++frame.Samples;
    // The entry may be gone, as after a give-up, so it is looked up with find, which does not
    // create a new one.
    auto it = entries_.find(s.Handle);
    if (it != entries_.end()) ++it->second.SamplesSent;
  }
  if (!builder.Empty()) finish();
  return frames;
}

}  // namespace plcsim
