#pragma once

namespace varnhold {

class frmMain;

// Starts the firewall in the folder of its executable and runs it until the user exits.
// --help and --version are answered without a display; without a graphical session the
// program says so and ends; a second start of the same user hands over to the first.
int runProgram(int argc, char** argv);

// A later start of the same user asks for the window: it is shown as the tray menu's "Open"
// shows it, and raised. False, and nothing shown, while the program is ending.
bool openForLaterStart(frmMain& main);

} // namespace varnhold
