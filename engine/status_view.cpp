// The status view: the record published, then the screen drawn from it.
#include "engine/status_view.hpp"

#include <ostream>

#include "engine/screen.hpp"

namespace lofthaven {

StatusView::StatusView(StatusRecord& record, std::ostream& out, std::function<void()> clear_screen,
                       std::string simulator_names)
    : record_{&record},
      out_{&out},
      clear_screen_{std::move(clear_screen)},
      simulator_names_{std::move(simulator_names)} {}

void StatusView::show(const StatusSnapshot& now) {
  record_->publish(now);
  out_->flush();
  if (clear_screen_) {
    clear_screen_();
  }
  notice(screen_text(now, simulator_names_));  // written out at once, as a notice is
}

void StatusView::notice(std::string_view text) {
  out_->write(text.data(), static_cast<std::streamsize>(text.size()));
  // Under the auto-start agent stdout is a log file: a line left in a buffer
  // is a line nobody sees.
  out_->flush();
}

}  // namespace lofthaven
