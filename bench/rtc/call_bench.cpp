// Two peer connections in one process on loopback, on generated media (a sine tone, the moving
// ball), measured as a call would be:
// - set-up: from the moment the callee's answer is applied on the caller's side to the first
//   audio buffer the caller receives (median and worst of the rounds);
// - CPU: the process's CPU time over a steady stretch of the call, as a share of one core, for
//   an audio call and for a 640×480 30 fps video call (both ends run here: one end is half);
// - memory: the resident size's growth over that stretch.
//
//   build/call_bench [rounds] [seconds]        (default 10 rounds, 20 s per steady stretch)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/main_loop.h"
#include "kit/task.h"
#include "rtc/peer_connection.h"

using namespace brelo;
using Clock = std::chrono::steady_clock;

namespace {

rtc::MediaConfig media(int frequency) {
  rtc::MediaConfig c;
  c.audioSource = "audiotestsrc is-live=true wave=sine freq=" + std::to_string(frequency);
  c.videoSource = "videotestsrc is-live=true pattern=ball";
  c.audioSink = "fakesink sync=true";
  return c;
}

struct End {
  std::unique_ptr<rtc::PeerConnection> pc;
  End* other = nullptr;
  std::atomic<bool> heard{false};
  std::atomic<Clock::rep> firstAudio{0};
  explicit End(int frequency) : pc(rtc::makePeerConnectionFactory(media(frequency))->create({})) {
    rtc::PeerConnectionEvents e;
    e.iceCandidate = [this](const rtc::IceCandidate& c) {
      if (other) other->pc->addIceCandidate(c);
    };
    pc->setEvents(std::move(e));
    pc->setRemoteAudioTap([this](const std::int16_t*, std::size_t, int) {
      if (!heard.exchange(true)) firstAudio = Clock::now().time_since_epoch().count();
    });
  }
  ~End() { pc->close(); }
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      status >> v;
      return v;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// Connects the two ends; answers the time from the answer applied to the first audio heard.
double connect(End& caller, End& callee, bool video) {
  caller.other = &callee;
  callee.other = &caller;
  caller.pc->addLocalMedia(true, video);
  Clock::time_point answered;
  kit::runUntilDone([&]() -> kit::Task<void> {
    auto offer = co_await caller.pc->createOffer();
    co_await caller.pc->setLocalDescription(offer);
    co_await callee.pc->setRemoteDescription(offer);
    callee.pc->addLocalMedia(true, video);
    auto answer = co_await callee.pc->createAnswer();
    co_await callee.pc->setLocalDescription(answer);
    co_await caller.pc->setRemoteDescription(answer);
    answered = Clock::now();
  }());
  if (!kit::runUntil([&] { return caller.heard.load(); }, 30000)) return -1;
  return std::chrono::duration<double>(Clock::time_point(Clock::duration(caller.firstAudio.load())) - answered).count();
}

void steady(bool video, int seconds) {
  End caller(440), callee(1000);
  if (connect(caller, callee, video) < 0) {
    std::printf("%s call: no audio\n", video ? "video" : "audio");
    return;
  }
  kit::runUntil([] { return false; }, 2000);  // past the start
  const double cpu0 = cpuSeconds();
  const long rss0 = residentKiB();
  const auto t0 = Clock::now();
  kit::runUntil([] { return false; }, seconds * 1000);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const long rss1 = residentKiB();
  std::printf("%s call, %d s: CPU %.1f %% of one core for both ends (%.1f %% per end), resident %+ld KiB\n",
              video ? "640x480 30 fps video" : "audio", seconds, 100 * cpu / wall, 50 * cpu / wall, rss1 - rss0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::vector<double> setups;
  for (int i = 0; i < rounds; ++i) {
    End caller(440), callee(1000);
    const double s = connect(caller, callee, false);
    if (s >= 0) setups.push_back(s);
  }
  std::sort(setups.begin(), setups.end());
  if (!setups.empty())
    std::printf("set-up, answer applied to first audio received: median %.3f s, worst %.3f s (%zu of %d rounds)\n",
                setups[setups.size() / 2], setups.back(), setups.size(), rounds);
  steady(false, seconds);
  steady(true, seconds);
  return 0;
}
