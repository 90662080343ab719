#pragma once

#include "core/platform/HiveProblem.h"

#include <QString>

namespace varnhold {

// The hive's problem as the program tells its user; empty when there is none.
QString describeHiveProblem(const HiveProblem& problem);

} // namespace varnhold
