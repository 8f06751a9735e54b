// Writes the seed corpora of fuzz_receive and fuzz_frames from real frames:
// the PLC simulator on loopback answers requests of every command the driver
// sends, plainly and with each of its faults, and every answer stream becomes
// one seed, with a request outstanding and without, traced and not (and for
// fuzz_frames whole, cut into small reads, and with the small keep limit).
//
//   fuzz_seeds <receive-folder> [<frames-folder>]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzReceiveFormat.h"
#include "PlcSimulator.h"

using namespace fuzzreceive;

namespace {

// One request to the simulator and the size its seeds record. responseSize goes only into the
// seed's prefix; the length the simulator is asked for sits in payload, so the two can be made to
// disagree.
struct Scenario {
  const char *name;
  int commandBits;  // mode bits 1-2
  uint32_t responseSize;
  std::vector<uint8_t> payload;
  plcsim::Fault fault;
  // Decides two things in main: whether the fault is queued before the request, and whether the
  // answer is kept out of the all-answers seed.
  bool faulted = false;
};

// Lowest byte first, so 0x4020 becomes 20 40 00 00.
void Put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> ReadHeader(uint32_t group, uint32_t offset, uint32_t length) {
  std::vector<uint8_t> p;
  Put32(p, group);
  Put32(p, offset);
  Put32(p, length);
  return p;
}

// A sum read of sub-reads of 2, 4 and 8 bytes in 0x4020.
std::vector<uint8_t> SumRead() {
  std::vector<uint8_t> p;
  Put32(p, 0xF080);
  Put32(p, 3);
  // The length of the whole answer: a 4-byte result for each of the three sub-reads, then 2 + 4 +
  // 8 data bytes, 26 in all. The sumread scenarios must record the same 26 as their response size.
  Put32(p, 3 * 4 + 2 + 4 + 8);
  // The length of what follows: three sub-headers of 12 bytes, 36 in all.
  Put32(p, 3 * 12);
  const uint32_t lengths[3] = {2, 4, 8};
  for (int i = 0; i < 3; ++i) {
    Put32(p, 0x4020);
    // Offsets 0, 16 and 32 keep the sub-reads apart and inside the 256 bytes that main fills.
    Put32(p, static_cast<uint32_t>(i) * 16);
    Put32(p, lengths[i]);
  }
  return p;
}

// Everything the simulator sends until it has been quiet for a while or closes.
std::vector<uint8_t> Collect(int fd) {
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  // The round limit ends the loop even if the peer never stops sending. A scenario whose
  // connection stays open costs the 300 ms of silence, and a longer pause inside an answer would
  // cut its seed short.
  for (int rounds = 0; rounds < 1000; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 300) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A seed: the mode, the response size, for fuzz_frames the cut byte, the stream.
bool WriteSeed(const std::string &path, uint8_t mode, uint32_t responseSize,
               const std::vector<uint8_t> &stream, int cut = -1) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The size is stored low byte first, as fuzz_receive reads it back: 100 becomes 64 00. That
  // target also takes it modulo kMaxResponseSize + 1, so a larger size here would come back
  // changed.
  const uint8_t prefix[kPrefixSize + 1] = {mode, static_cast<uint8_t>(responseSize),
                                           static_cast<uint8_t>(responseSize >> 8),
                                           static_cast<uint8_t>(cut)};
  // The default cut of -1 leaves the last prefix byte out, which is the layout fuzz_receive
  // expects; with a cut of 0 or more the stream starts one byte later.
  out.write(reinterpret_cast<const char *>(prefix), cut < 0 ? kPrefixSize : kPrefixSize + 1);
  out.write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds <receive-folder> [<frames-folder>]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const std::string framesFolder = argc == 3 ? argv[2] : "";
  plcsim::SimulatorConfig config;
  // Port 0 lets the system pick a free port; the connections below ask sim.Port() for it.
  config.TcpPort = 0;
  plcsim::PlcSimulator sim(config);
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "fuzz_seeds: simulator: %s\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> memory(256);
  // Since 7 is odd, the 256 values are all different (3, 10, 17 and so on, wrapping at 256), so
  // data taken from a wrong offset shows.
  for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 7 + 3);
  sim.WriteMemory(0x4020, 0, memory);

  // The plain scenarios, sent without a queued fault. In read-size-mismatch the request asks for 8
  // bytes while the seed records 4, which gives a waiting request an answer of the wrong size.
  std::vector<Scenario> scenarios = {
      {"devinfo", 0, 20, {}, {}},
      {"read4", 1, 4, ReadHeader(0x4020, 0, 4), {}},
      {"read100", 1, 100, ReadHeader(0x4020, 8, 100), {}},
      {"read-size-mismatch", 1, 4, ReadHeader(0x4020, 0, 8), {}},
      {"read-bad-group", 1, 4, ReadHeader(0x9999, 0, 4), {}},
      {"write", 2, 0, ReadHeader(0x4020, 0, 4), {}},
      {"sumread", 3, 3 * 4 + 14, SumRead(), {}},
  };
  // Builds a scenario with a default fault, lets the setter change the fields it needs, and
  // appends it. The setter is a plain function pointer, so the lambdas passed in cannot capture
  // anything.
  auto faulted = [&](const char *name, int bits, uint32_t size, std::vector<uint8_t> payload,
                     void (*set)(plcsim::Fault &)) {
    Scenario s{name, bits, size, std::move(payload), {}};
    set(s.fault);
    s.faulted = true;
    scenarios.push_back(s);
  };
  faulted("stale-invoke", 1, 4, ReadHeader(0x4020, 0, 4), [](plcsim::Fault &f) { f.InvokeIdDelta = -1; });
  faulted("wrong-source", 1, 4, ReadHeader(0x4020, 0, 4), [](plcsim::Fault &f) { f.WrongSource = true; });
  faulted("flags", 1, 4, ReadHeader(0x4020, 0, 4), [](plcsim::Fault &f) { f.StateFlags = 4; });
  faulted("short-length", 1, 4, ReadHeader(0x4020, 0, 4),
          [](plcsim::Fault &f) { f.ShortLengthField = true; });
  faulted("huge-length", 1, 4, ReadHeader(0x4020, 0, 4), [](plcsim::Fault &f) { f.HugeDataLength = true; });
  faulted("ads-error", 1, 4, ReadHeader(0x4020, 0, 4), [](plcsim::Fault &f) { f.AdsError = 1793; });
  faulted("zero-length", 1, 4, ReadHeader(0x4020, 0, 4), [](plcsim::Fault &f) { f.ZeroDataLength = 1; });
  faulted("sum-item-error", 3, 3 * 4 + 14, SumRead(), [](plcsim::Fault &f) {
    f.SumItemIndex = 1;
    f.SumItemError = 1796;
  });
  // Collect joins whatever pieces arrive, so the seed holds the bytes of the answer but not where
  // they were split.
  faulted("segments", 1, 100, ReadHeader(0x4020, 8, 100), [](plcsim::Fault &f) { f.SegmentSize = 7; });
  faulted("ams-error", 1, 4, ReadHeader(0x4020, 0, 4), [](plcsim::Fault &f) { f.AmsErrorCode = 0x745; });
  faulted("router-error", 1, 4, ReadHeader(0x4020, 0, 4), [](plcsim::Fault &f) { f.RouterError = 6; });
  faulted("duplicate", 1, 4, ReadHeader(0x4020, 0, 4), [](plcsim::Fault &f) { f.Duplicate = true; });
  faulted("stale-first", 1, 4, ReadHeader(0x4020, 0, 4), [](plcsim::Fault &f) { f.StaleFirst = true; });
  faulted("wrong-port", 1, 4, ReadHeader(0x4020, 0, 4), [](plcsim::Fault &f) { f.WrongPort = true; });
  faulted("short-error", 1, 4, ReadHeader(0x4020, 0, 4), [](plcsim::Fault &f) {
    f.AdsError = 1808;
    f.ShortErrorAnswer = true;
  });
  faulted("oversized-first", 1, 4, ReadHeader(0x4020, 0, 4),
          [](plcsim::Fault &f) { f.OversizedFrameBefore = 200; });
  faulted("oversized-answer", 1, 4, ReadHeader(0x4020, 0, 4),
          [](plcsim::Fault &f) { f.OversizedAnswer = 300; });

  // The same addresses that fuzz_receive puts into its port record, so that recorded answers can
  // match its waiting request.
  const plcsim::AmsAddress target{
      {kTargetNetId[0], kTargetNetId[1], kTargetNetId[2], kTargetNetId[3], kTargetNetId[4], kTargetNetId[5]},
      kTargetPort};
  const plcsim::AmsAddress source{
      {kLocalNetId[0], kLocalNetId[1], kLocalNetId[2], kLocalNetId[3], kLocalNetId[4], kLocalNetId[5]},
      kLocalPort};
  int written = 0;
  std::vector<uint8_t> all;  // every plain answer back to back: one long seed
  for (const Scenario &s : scenarios) {
    // A fresh connection for each scenario keeps late bytes of one answer out of the next seed.
    const int fd = Connect(sim.Port());
    if (fd < 0) {
      std::fprintf(stderr, "fuzz_seeds: cannot connect to the simulator\n");
      return 1;
    }
    // Queued before the request is sent, so that the fault is in place when the simulator answers.
    if (s.faulted) sim.QueueFault(s.fault);
    const uint16_t command = CommandOf(static_cast<uint8_t>(s.commandBits << kModeCommandShift));
    // fuzz_receive checks that its first request carries kFirstInvokeId, so an answer to this
    // frame can be taken as the answer to that request.
    const std::vector<uint8_t> frame =
        plcsim::BuildAmsFrame(target, source, command, 0x0004, 0, kFirstInvokeId, s.payload);
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      std::fprintf(stderr, "fuzz_seeds: send failed\n");
      ::close(fd);
      return 1;
    }
    const std::vector<uint8_t> answer = Collect(fd);
    ::close(fd);
    if (!s.faulted) all.insert(all.end(), answer.begin(), answer.end());
    // The explicit uint8_t entries are needed because the list must have a single type, while the
    // | of two bytes gives an int.
    for (uint8_t extra : {uint8_t{0}, kModeRequest, uint8_t{kModeRequest | kModeTrace}}) {
      const uint8_t mode = static_cast<uint8_t>((s.commandBits << kModeCommandShift) | extra);
      // The mode number in the name keeps the three seeds of one scenario from overwriting each
      // other.
      const std::string path = folder + "/" + s.name + "-" + std::to_string(mode);
      if (!WriteSeed(path, mode, s.responseSize, answer)) {
        std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
        return 1;
      }
      ++written;
      if (framesFolder.empty()) continue;
      // Whole, in reads of 1 to 12 bytes, and whole with the small keep limit.
      for (int cut : {0, 3, 0x80}) {
        const std::string framesPath =
            framesFolder + "/" + s.name + "-" + std::to_string(mode) + "-" + std::to_string(cut);
        if (!WriteSeed(framesPath, mode, s.responseSize, answer, cut)) {
          std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", framesPath.c_str());
          return 1;
        }
      }
    }
  }
  WriteSeed(folder + "/all-answers", kModeTrace, 0, all);
  if (!framesFolder.empty()) WriteSeed(framesFolder + "/all-answers", kModeTrace, 0, all, 5);
  // Only files in the receive folder are counted: three per scenario, plus one for all-answers.
  // With 24 scenarios that is 73.
  std::printf("fuzz_seeds: %d seeds from %zu simulator answers in %s\n", written + 1, scenarios.size(),
              folder.c_str());
  return 0;
}
