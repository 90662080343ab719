#pragma once

#include "core/platform/HiveProblem.h"

#include <QString>

namespace varnhold {

// The hive's problem as the program tells its user, with what it means for the running
// firewall; empty when there is none.
QString describeHiveProblem(const HiveProblem& problem);

// What is wrong with the hive file alone, without what that means for the firewall (for a
// tool that opens the hive only for one command); empty when nothing is.
QString describeHiveFault(const HiveProblem& problem);

} // namespace varnhold
