// Runs a command beside a K5 Pro that umockdev presents: the USB device (control transfers
// answered by the emulated unit in this process) and its ALSA card, card 7 with the id
// "K5Pro", so that an audio server's nodes of that card are found as the unit's audio. For
// benchmarks of the real panel on the libusb path; run under umockdev-wrapper:
//   umockdev-wrapper unit_on_umockdev [--mode N] COMMAND [ARGS...]
// The command inherits the preload and the testbed; SIGTERM and SIGINT are passed on to it.
// Exits with the command's status.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "usb/UmockdevUnit.h"

namespace {

pid_t g_child = -1;
void passOn(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  int mode = 2;
  if (arg + 1 < argc && std::strcmp(argv[arg], "--mode") == 0) {
    mode = std::atoi(argv[arg + 1]);
    arg += 2;
  }
  if (arg >= argc || mode < 1 || mode > 4) {
    std::fprintf(stderr, "usage: unit_on_umockdev [--mode 1-4] COMMAND [ARGS...]\n");
    return 2;
  }
  if (!k5test::underUmockdev()) {
    std::fprintf(stderr, "unit_on_umockdev: run it under umockdev-wrapper\n");
    return 2;
  }

  k5test::UmockdevUnit unit;
  unit.usb.withUnit([mode](k5::EmulatedK5Pro& u) {
    auto st = u.state();
    st.firmwareMode = static_cast<std::uint8_t>(mode);
    u.setState(st);
  });
  std::string error;
  if (!unit.plug(/*announce=*/false, &error)) {
    std::fprintf(stderr, "unit_on_umockdev: %s\n", error.c_str());
    return 2;
  }
  // The unit's audio-control interface and the sound card under it, as the kernel's USB
  // audio driver leaves them in sysfs.
  const std::string iface = std::string(k5test::UmockdevUnit::kSysPath) + "/1-3:1.0";
  g_free(umockdev_testbed_add_device(unit.testbed(), "usb", "1-3:1.0", k5test::UmockdevUnit::kSysPath,
                                     "bInterfaceClass", "01", "bInterfaceSubClass", "01", nullptr, "DEVTYPE",
                                     "usb_interface", nullptr));
  gchar* card = umockdev_testbed_add_device(unit.testbed(), "sound", "sound/card7", iface.c_str(), "id", "K5Pro", "number",
                                            "7", nullptr, nullptr);
  if (!card) {
    std::fprintf(stderr, "unit_on_umockdev: cannot add the sound card\n");
    return 2;
  }
  g_free(card);

  g_child = ::fork();
  if (g_child < 0) return 2;
  if (g_child == 0) {
    ::execvp(argv[arg], argv + arg);
    std::fprintf(stderr, "unit_on_umockdev: cannot run %s\n", argv[arg]);
    ::_exit(127);
  }
  struct sigaction sa {};
  sa.sa_handler = passOn;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  int status = 0;
  while (::waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
