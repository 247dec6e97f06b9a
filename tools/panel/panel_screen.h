// The interactive control panel in a terminal (ncurses): the display drawn
// large, the keypad, the recent display texts with their times and a pane
// with the console of the programs the panel started.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "panel_console.h"
#include "panel_link.h"
#include "panel_turn.h"
#include "panel_web.h"

namespace panel {

// Runs until the user quits (q) or the panel is interrupted. The programs
// are the panel's to show, to start again when the user asks and to stop
// afterwards; the last one is the lock, and one that takes input (if any)
// gets the commands typed after ':'. With `web`, the pages of the web view
// show the same session and their keys join the terminal's. Returns the exit
// status.
int runScreen(PanelLink& link, Programs& programs, const std::string& title,
              WebBridge* web = nullptr);

}  // namespace panel
