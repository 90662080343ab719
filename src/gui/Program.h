#pragma once

namespace varnhold {

// Starts the firewall in the folder of its executable and runs it until the user exits.
int runProgram(int argc, char** argv);

} // namespace varnhold
