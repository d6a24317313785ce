// Framing and de-framing of 1 MiB through the PPP link's asynchronous framer, per MiB, beside
// probe/lib's CRC-32 over the same bytes: the framer's FCS-16 and escaping against the plainest
// byte-at-a-time table loop we have.  The line is the unit tests' in-memory one (a copy into a
// vector on each driver send, a packet per receive), so the figures include its copies.
//
//   ppp_framing_bench [--rounds N]   (default 20)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "probe/lib/pb_crc32.h"
#include "tests/unit/tcpip_ppp/ppp_harness.h"

namespace {
constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint32_t kFrameInfo = 1500;

uint64_t nowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

void figure(const char* name, uint64_t ns, uint32_t rounds) {
  uint64_t per = ns * 1000 / rounds;  // ps per MiB
  printf("%s %llu.%03llu ns\n", name, static_cast<unsigned long long>(per / 1000),
         static_cast<unsigned long long>(per % 1000));
}
}  // namespace

int main(int argc, char** argv) {
  uint32_t rounds = 20;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help")) {
      printf("usage: ppp_framing_bench [--rounds N]\n"
             "Prints ns per MiB for the PPP link's framing and de-framing of 1500-byte IP\n"
             "frames (ppp_frame_per_mib, ppp_deframe_per_mib) and for pb_crc32 over the\n"
             "same MiB (crc32_per_mib), each the mean of N rounds.\n");
      return 0;
    }
    if (!strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 10));
      if (rounds == 0) rounds = 1;
    } else {
      fprintf(stderr, "ppp_framing_bench: unknown argument %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  // Pseudo-random data: about one byte in eight needs escaping under the default map.
  Bytes data(kMiB);
  uint32_t seed = 0x12345678u;
  for (uint8_t& b : data) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  PppLine l;
  l.add(true);
  // Whole frames to the driver in one send (the link's default is a byte at a time, where the
  // in-memory line's bookkeeping per send would be most of what is measured).
  if (!l.ifp || l.option(0, TF_PPP_LOCAL, TF_PPP_CHUNK_SIZE, be16(2048)) != 0 || l.configure(ip4(198, 51, 100, 1)) != TF_EINPROGRESS) {
    fprintf(stderr, "ppp_framing_bench: the PPP interface did not start\n");
    return 1;
  }
  l.line.clear();
  l.chunks.clear();
  l.lastFlags.clear();

  // Framing: each 1500-byte piece as an IP datagram with its full header, as on the wire.
  Bytes line;
  uint64_t frame_ns = 0;
  for (uint32_t r = 0; r < rounds; ++r) {
    l.line.clear();
    l.line.reserve(2 * kMiB + 4096);
    uint64_t t0 = nowNs();
    for (uint32_t at = 0; at < kMiB; at += kFrameInfo) {
      uint32_t n = kMiB - at < kFrameInfo ? kMiB - at : kFrameInfo;
      NetPacket* p = tfPacketAlloc(4, n, 0);
      if (!p) {
        fprintf(stderr, "ppp_framing_bench: out of packets\n");
        return 1;
      }
      memcpy(p->data, data.data() + at, n);
      p->data -= 4;
      p->segmentLength = p->totalLength = n + 4;
      p->data[0] = 0xFF;
      p->data[1] = 0x03;
      p->data[2] = 0x00;
      p->data[3] = 0x21;
      p->interface = l.ifp;
      int32_t e = tfPppAsyncTransmit(p);
      tfPacketFree(p);
      if (e != 0) {
        fprintf(stderr, "ppp_framing_bench: framing failed (%d)\n", e);
        return 1;
      }
      l.chunks.clear();
      l.lastFlags.clear();
    }
    frame_ns += nowNs() - t0;
  }
  line.swap(l.line);

  // De-framing: the whole line in 4 KiB reads, as a serial driver hands it over.  LCP is not
  // open, so each good frame is counted and dropped after its FCS check.
  uint64_t deframe_ns = 0;
  uint64_t errors_before = l.ifp->inErrors;
  for (uint32_t r = 0; r < rounds; ++r) {
    uint64_t t0 = nowNs();
    for (size_t at = 0; at < line.size(); at += 4096) {
      size_t n = line.size() - at < 4096 ? line.size() - at : 4096;
      l.feed(Bytes(line.begin() + static_cast<long>(at), line.begin() + static_cast<long>(at + n)));
    }
    deframe_ns += nowNs() - t0;
  }
  // Every frame must have been read whole with a good FCS (and then refused for LCP being
  // down), or the figure measured something else.
  uint64_t frames = (kMiB + kFrameInfo - 1) / kFrameInfo;
  if (l.ifp->inErrors - errors_before != frames * rounds || l.ifp->inRunts != 0) {
    fprintf(stderr, "ppp_framing_bench: de-framing read %llu frames, not %llu\n",
            static_cast<unsigned long long>(l.ifp->inErrors - errors_before),
            static_cast<unsigned long long>(frames * rounds));
    return 1;
  }

  uint64_t crc_ns = 0;
  volatile uint32_t sink = 0;
  for (uint32_t r = 0; r < rounds; ++r) {
    uint64_t t0 = nowNs();
    sink = sink + pb_crc32(PB_CRC32_START, data.data(), static_cast<int32_t>(data.size()));
    crc_ns += nowNs() - t0;
  }
  figure("ppp_frame_per_mib", frame_ns, rounds);
  figure("ppp_deframe_per_mib", deframe_ns, rounds);
  figure("crc32_per_mib", crc_ns, rounds);
  return 0;
}
