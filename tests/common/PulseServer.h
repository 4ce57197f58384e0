#pragma once
// A private PulseAudio server for device tests: a null sink "qx_null" at 44.1 kHz (so the
// server never resamples), an ordinary capture device "qx_monitor" that hears what is
// played, and a low-latency loopback that keeps the null sink rendering in small blocks.
// Two sine sources of 441 Hz, "qx_sine44" at 44.1 kHz and "qx_sine48" at 48 kHz, send in
// bursts of seconds, as sources without latency control do.
// Everything lives in a temporary folder; the server is stopped by its process id.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "TALAudioDevices.h"

namespace qx::testing {

class PulseServer {
 public:
  PulseServer() {
    char tmpl[] = "/tmp/qx-pulse-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string socket = dir_ + "/native";
    std::ofstream(dir_ + "/server.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n"
        << "load-module module-null-sink sink_name=qx_null rate=44100 format=s16le channels=2 "
           "sink_properties=device.description=QxNull\n"
        << "load-module module-remap-source source_name=qx_monitor master=qx_null.monitor "
           "source_properties=device.description=QxMonitor\n"
        << "load-module module-null-sink sink_name=qx_keepalive rate=44100 format=s16le channels=2\n"
        << "load-module module-loopback source=qx_null.monitor sink=qx_keepalive latency_msec=20\n"
        << "load-module module-sine-source source_name=qx_sine44 rate=44100 frequency=441\n"
        << "load-module module-sine-source source_name=qx_sine48 rate=48000 frequency=441\n";
    std::ofstream(dir_ + "/client.conf") << "autospawn = no\n";
    for (const char* var : {"XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "HOME"}) {
      setenv(var, dir_.c_str(), 1);
    }
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
    pid_ = fork();
    if (pid_ == 0) {
      // Its output goes to a file: a pipe nobody reads could stall it.
      freopen((dir_ + "/server.log").c_str(), "w", stdout);
      freopen((dir_ + "/server.log").c_str(), "a", stderr);
      execlp("pulseaudio", "pulseaudio", "-n", "-F", (dir_ + "/server.pa").c_str(),
             "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // A failing line of the configuration does not stop the server: wait for the devices.
    for (int i = 0; i < 100 && !ok_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!std::filesystem::exists(socket)) continue;
      bool sink = false, source = false;
      for (const auto& d : TALAudioDevices::PlaybackDevices()) sink = sink || d.Name == "qx_null";
      for (const auto& d : TALAudioDevices::CaptureDevices()) source = source || d.Name == "qx_monitor";
      ok_ = sink && source;
    }
  }
  ~PulseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Ok() const { return ok_; }
  // Ends the server abruptly, as a crash of the sound system would.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace qx::testing
