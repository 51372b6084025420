#pragma once
// The machine's microphones, speakers and cameras, as the desktop's sound server and the video
// devices list them.

#include <string>
#include <vector>

namespace brelo::rtc {

struct MediaDeviceInfo {
  std::string id;     // stable while the device stays plugged in
  std::string label;  // the name the system gives it
  std::string kind;   // "audioinput", "audiooutput" or "videoinput"
};

// Lists the devices present now (blocking for a moment: call it off the GUI thread or once).
std::vector<MediaDeviceInfo> enumerateMediaDevices();

}  // namespace brelo::rtc
