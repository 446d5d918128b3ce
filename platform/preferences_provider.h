#pragma once

#include "platform/preferences.h"
#include "platform/providers.h"

namespace kg {

// The one preferences store of the run. Start-up binds the store it opened;
// anything that keeps data on the device reads it from here.
extern const Provider<Preferences> preferencesProvider;

} // namespace kg
