// libvykengine.so: the exported engine functions (engine_exports.cpp) come
// in whole from the engine library; kEngineExports names their ordinals.
#include "service/protection/engine/engine_exports.h"
