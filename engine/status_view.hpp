#pragma once
// The status view: publishes each snapshot to the status record and draws
// the console screen from that same snapshot, so the screen, the endpoint and
// the menu bar never disagree. Notices (the scanning line, scan errors) go
// under the screen until the next redraw.
//
// Threading: the engine thread only.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "engine/status.hpp"

namespace lofthaven {

class StatusView {
 public:
  // `simulator_names` is what the waiting text asks for, e.g. "GSPro or OpenGolfSim".
  StatusView(StatusRecord& record, std::ostream& out, std::function<void()> clear_screen, std::string simulator_names);

  // Publishes `now`, clears the screen and draws `now`.
  void show(const StatusSnapshot& now);
  // Writes `text` under the screen at once.
  void notice(std::string_view text);

 private:
  StatusRecord* record_;
  std::ostream* out_;
  std::function<void()> clear_screen_;
  std::string simulator_names_;
};

}  // namespace lofthaven
