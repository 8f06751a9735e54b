// Placeholder until the simulator lands.
#include "PlcSimulator.h"
