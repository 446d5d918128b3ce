#pragma once

// The engine and what it is built from, as provider values.

#include "app/features/offline/cache_store.h"
#include "app/features/offline/offline_sync.h"
#include "platform/clock.h"
#include "platform/providers.h"

namespace kg {

// Where snapshots live: the preferences store of preferencesProvider.
extern const Provider<CacheStore> cacheStoreProvider;
// The base interval of timed syncs: 20 seconds.
extern const Provider<Micros> syncIntervalProvider;
// The engine of the current user; for now always the guest's ("guest", no
// repository), started at once and disposed with its value.
extern const Provider<OfflineSync> offlineSyncProvider;

} // namespace kg
