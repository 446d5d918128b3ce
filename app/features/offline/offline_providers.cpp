#include "app/features/offline/offline_providers.h"

#include "platform/preferences_provider.h"

namespace kg {

// Snapshots go to the run's preferences store.
const Provider<CacheStore> cacheStoreProvider{QStringLiteral("cacheStoreProvider"),
                                              [](Ref& ref) -> std::shared_ptr<CacheStore> {
                                                  return std::make_shared<SharedPrefsCacheStore>(
                                                      ref.watch(preferencesProvider));
                                              }};

const Provider<Micros> syncIntervalProvider{QStringLiteral("syncIntervalProvider"), [](Ref&) {
                                                return std::make_shared<Micros>(std::chrono::seconds(20));
                                            }};

const Provider<OfflineSync> offlineSyncProvider{QStringLiteral("offlineSyncProvider"), [](Ref& ref) {
    auto store = ref.watch(cacheStoreProvider);
    auto interval = ref.watch(syncIntervalProvider);
    // The guest's engine never talks to the server and needs no lifecycle
    // listener (it never syncs on a timer).
    auto engine = std::make_shared<OfflineSync>(nullptr, store, *interval, QStringLiteral("guest"));
    engine->start();
    std::weak_ptr<OfflineSync> weak = engine;
    ref.onDispose([weak] {
        if (auto e = weak.lock())
            e->dispose();
    });
    return engine;
}};

} // namespace kg
