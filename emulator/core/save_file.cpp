// Saving and loading the population as XML. Not available yet: both report failure to the GUI and
// leave the population as it is.
#include "eco_system.h"

void KeloEcoSystem::save(const char*) { log_to_gui("Save error"); }

void KeloEcoSystem::load(const char*) { log_to_gui("Load failed, could not load xml file"); }
