// The shared library's application object: the module load and unload start and
// stop it through the platform's module hooks.
#include "CADSApp.h"
#include "Platform.h"

CADSApp theApp;
