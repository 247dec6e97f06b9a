// The interactive control panel in a terminal (ncurses): the display drawn
// large, the keypad, the recent display texts with their times and a pane
// with the console of the programs the panel started.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "panel_console.h"
#include "panel_link.h"

namespace panel {

// Runs until the user quits (q) or the panel is interrupted; the programs
// are the panel's to show (and to stop afterwards). Returns the exit status.
int runScreen(PanelLink& link, std::vector<std::unique_ptr<ConsoleProgram>>& programs,
              const std::string& title);

}  // namespace panel
