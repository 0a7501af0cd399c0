#pragma once
// The status view: the engine's one writer of the status record. It
// publishes each snapshot and draws the console screen from that same
// snapshot, so the screen, the endpoint and the menu bar never disagree, and
// it records the shots and the simulator's state the reply tracker finds.
// Notices (the scanning line, scan errors) go under the screen until the next
// redraw.
//
// Threading: the engine thread only.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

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

  // The reply tracker's findings (see StatusRecord).
  void add_shot(ShotRecord shot) { record_->add_shot(std::move(shot)); }
  void settle_shot(std::uint64_t number, const ShotResult& result) { record_->settle_shot(number, result); }
  void publish_simulator(const SimulatorView& view) { record_->publish_simulator(view); }

 private:
  StatusRecord* record_;
  std::ostream* out_;
  std::function<void()> clear_screen_;
  std::string simulator_names_;
};

}  // namespace lofthaven
