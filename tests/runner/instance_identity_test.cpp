#include "instance_identity.h"
#include "replacement.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace brelo::runner {
namespace {

// A child process that sleeps until killed, started with ENV as its whole environment.
class Child {
 public:
  explicit Child(std::vector<std::string> env) {
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    EXPECT_EQ(0, posix_spawn(&_pid, sleep_path, nullptr, nullptr, argv, envp.data()));
    // Right after the image is replaced, /proc briefly shows an empty environment: wait for the real one.
    for (int i = 0; i < 1000 && !has_environment(); ++i) usleep(1000);
  }
  ~Child() {
    ::kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
  pid_t pid() const { return _pid; }

 private:
  bool has_environment() const {
    FILE* f = fopen(("/proc/" + std::to_string(_pid) + "/environ").c_str(), "r");
    if (f == nullptr) return false;
    bool any = fgetc(f) != EOF;
    fclose(f);
    return any;
  }
  pid_t _pid = 0;
};

TEST(InstanceIdentity, AppImageVariableWinsOverTheExecutable) {
  Child child({"HOME=/tmp", "APPIMAGE=/opt/Brelo-x86_64.AppImage", "PATH=/bin"});
  EXPECT_EQ("/opt/Brelo-x86_64.AppImage", instance_identity(child.pid()));
}

TEST(InstanceIdentity, WithoutAppImageItIsTheExecutableLink) {
  Child plain({"HOME=/tmp"});
  Child empty(std::vector<std::string>{"APPIMAGE=", "HOME=/tmp"});
  const std::string sleep_exe = executable_of(plain.pid());
  ASSERT_FALSE(sleep_exe.empty());
  EXPECT_NE(std::string::npos, sleep_exe.find("sleep"));
  EXPECT_EQ(sleep_exe, instance_identity(plain.pid()));
  EXPECT_EQ(sleep_exe, instance_identity(empty.pid()));
}

TEST(InstanceIdentity, OwnProcessAndMissingProcess) {
  EXPECT_EQ(executable_of(getpid()), instance_identity(getpid()));
  // A process id that does not exist has no identity.
  EXPECT_EQ("", instance_identity(0x3ffffff0));
}

TEST(ReplacementRule, Table) {
  struct Case {
    bool replace;
    std::string other, own;
    bool expected;
  } cases[] = {
      {false, "/usr/bin/le_varlette", "/usr/bin/le_varlette", false},     // same installation: activate it
      {false, "/opt/Brelo.AppImage", "/usr/bin/le_varlette", true},       // another installation
      {false, "", "/usr/bin/le_varlette", false},                         // another user's process: unknown
      {true, "", "/usr/bin/le_varlette", true},                           // "--remplace" replaces any instance
      {true, "/usr/bin/le_varlette", "/usr/bin/le_varlette", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, should_replace(c.replace, c.other, c.own)) << c.other << " / " << c.own;
  }
}

// A scripted process for close_process: which signals it receives and when it goes away.
struct FakeProcess {
  bool alive = true;
  int dies_on = SIGTERM;  // 0: never dies
  bool foreign = false;   // signals are refused (another user's process)
  std::string exe = "/usr/bin/le_varlette";
  std::vector<int> signals;
  unsigned slept_ms = 0;

  ProcessOps ops() {
    ProcessOps o;
    o.kill = [this](pid_t, int sig) {
      if (sig != 0) signals.push_back(sig);
      if (!alive) {
        errno = ESRCH;
        return -1;
      }
      if (foreign) {
        errno = EPERM;
        return -1;
      }
      if (sig != 0 && sig == dies_on) alive = false;
      return 0;
    };
    o.sleep_ms = [this](unsigned ms) { slept_ms += ms; };
    o.executable = [this](pid_t) { return alive ? exe : std::string(); };
    return o;
  }
};

TEST(CloseProcess, TerminateIsEnoughForAWellBehavedInstance) {
  FakeProcess p;
  EXPECT_TRUE(close_process(42, p.exe, p.ops()));
  EXPECT_EQ(std::vector<int>{SIGTERM}, p.signals);
  EXPECT_EQ(0u, p.slept_ms);
}

TEST(CloseProcess, KilledAfterFiveSecondsOfSurvival) {
  FakeProcess p;
  p.dies_on = SIGKILL;
  EXPECT_TRUE(close_process(42, p.exe, p.ops()));
  EXPECT_EQ((std::vector<int>{SIGTERM, SIGKILL}), p.signals);
  EXPECT_EQ(50u * 100u + 300u, p.slept_ms);
}

TEST(CloseProcess, RefusedSignalMeansStillAliveNotGone) {
  FakeProcess p;
  p.foreign = true;
  EXPECT_FALSE(close_process(42, p.exe, p.ops()));
  EXPECT_EQ((std::vector<int>{SIGTERM, SIGKILL}), p.signals);
}

TEST(CloseProcess, RecycledProcessIdIsNeverSignalled) {
  FakeProcess p;
  p.exe = "/usr/bin/some-other-program";  // the id now belongs to another program
  EXPECT_TRUE(close_process(42, "/usr/bin/le_varlette", p.ops()));
  EXPECT_TRUE(p.signals.empty());
}

TEST(CloseProcess, IdRecycledWhileWaitingIsNotKilled) {
  FakeProcess p;
  p.dies_on = 0;
  auto ops = p.ops();
  auto terminate = ops.kill;
  ops.kill = [&](pid_t pid, int sig) {
    int r = terminate(pid, sig);
    if (sig == SIGTERM) p.exe = "/usr/bin/recycled";  // the instance ends and its id is reused at once
    return r;
  };
  EXPECT_TRUE(close_process(42, "/usr/bin/le_varlette", ops));
  EXPECT_EQ(std::vector<int>{SIGTERM}, p.signals);
}

TEST(ReplacementMarker, TakenOnceAndClearedFromTheEnvironment) {
  setenv(kReplacementMarker, "1", 1);
  take_replacement_marker();
  EXPECT_TRUE(replacement_already_done());
  EXPECT_EQ(nullptr, getenv(kReplacementMarker));
  take_replacement_marker();
  EXPECT_FALSE(replacement_already_done());
}

}  // namespace
}  // namespace brelo::runner
