// Switches the menu-bar program's start-at-login item on for the program
// named by the one argument, as the menu does: the entry goes to
// $XDG_CONFIG_HOME/autostart. A refusal is printed with its reason and ends
// with status 1.
#include <exception>
#include <filesystem>
#include <iostream>

#include "startup/login_item.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: login_item_xdg_writer PROGRAM\n";
    return 2;
  }
  try {
    lofthaven::startup::set_login_item(true, std::filesystem::path{argv[1]});
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
