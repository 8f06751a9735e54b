// Placeholder until the host services land.
#include "StandInHost.h"
