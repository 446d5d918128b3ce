#pragma once

// Client devices that talk to a reference server started in the test's
// process: each device has its own token, HTTP client, list repository, sync
// engine and preferences file, as two installations on two machines would.
// Only the transport can be cut off, to make a device go offline.

#include "app/features/lists/list_repository.h"
#include "app/features/offline/cache_store.h"
#include "app/features/offline/offline_sync.h"
#include "app/features/offline/persist_chain.h"
#include "platform/http.h"
#include "platform/preferences.h"
#include "server/test_server.h"
#include "shared_core/api_client.h"
#include "shared_core/token_store.h"

#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace kg::e2e {

// QCoro 0.8's waitFor never returns when the task throws and needs a default
// constructible result, so the task is awaited inside one that keeps either.
template <typename T>
QCoro::Task<bool> captureResult(QCoro::Task<T> task, std::optional<T>* value, std::exception_ptr* error)
{
    try {
        value->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    co_return true;
}

inline QCoro::Task<bool> captureVoid(QCoro::Task<void> task, std::exception_ptr* error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    co_return true;
}

template <typename T>
T await(QCoro::Task<T> task)
{
    std::optional<T> value;
    std::exception_ptr error;
    QCoro::waitFor(captureResult(std::move(task), &value, &error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

inline void await(QCoro::Task<void> task)
{
    std::exception_ptr error;
    QCoro::waitFor(captureVoid(std::move(task), &error));
    if (error)
        std::rethrow_exception(error);
}

// Until every snapshot write queued so far has finished.
inline void settle(const OfflineSync& engine)
{
    await(awaitCompletion(engine.persistChain()->tail()));
}

// The bearer token in memory, as a machine without a keychain keeps it.
class MemoryTokenStore final : public TokenStore {
public:
    explicit MemoryTokenStore(std::optional<QString> token = std::nullopt) : token_(std::move(token)) {}

    // A copy: QCoro 0.8 moves from an lvalue given to co_return.
    QCoro::Task<std::optional<QString>> read() override { co_return std::optional<QString>(token_); }
    QCoro::Task<void> write(QString token) override
    {
        token_ = std::move(token);
        co_return;
    }
    QCoro::Task<void> clear() override
    {
        token_.reset();
        co_return;
    }

private:
    std::optional<QString> token_;
};

// The device's network: real HTTP, or no answer at all while it is cut off.
class SwitchableHttpClient final : public HttpClient {
public:
    explicit SwitchableHttpClient(std::shared_ptr<HttpClient> inner) : inner_(std::move(inner)) {}

    void setOffline(bool offline) { offline_ = offline; }
    bool isOffline() const { return offline_; }

    QCoro::Task<HttpResponse> send(HttpRequest request) override
    {
        if (offline_) {
            HttpResponse none;
            none.error = QStringLiteral("Network unreachable");
            co_return none;
        }
        const std::shared_ptr<HttpClient> inner = inner_;
        auto sending = inner->send(std::move(request));
        co_return co_await sending;
    }

private:
    std::shared_ptr<HttpClient> inner_;
    bool offline_ = false;
};

struct Account {
    QString token;
    QString userId;
};

// POST /v1/auth/register through the client; throws ApiException on refusal.
inline Account registerAccount(ApiClient& api, const QString& email, const QString& password)
{
    const std::optional<Json> answer = await(
        api.post(QStringLiteral("/v1/auth/register"),
                 Json{{"email", email.toStdString()}, {"password", password.toStdString()}}));
    if (!answer || !answer->is_object() || !answer->contains("token") || !answer->contains("user"))
        throw std::runtime_error("registration answered without token or user");
    return {QString::fromStdString(answer->at("token").get<std::string>()),
            QString::fromStdString(answer->at("user").at("id").get<std::string>())};
}

// One installation of the application on one machine, signed in as one user.
class Device {
    // First, so that the folder outlives the preferences file in it.
    QTemporaryDir dir_;

public:
    explicit Device(const QString& baseUrl)
        : tokens(std::make_shared<MemoryTokenStore>()),
          http(std::make_shared<SwitchableHttpClient>(std::make_shared<QNetworkHttpClient>())),
          api(std::make_shared<ApiClient>(baseUrl, http, tokens)),
          repo(std::make_shared<ListRepository>(api))
    {
        if (!dir_.isValid())
            throw std::runtime_error("no temporary folder");
    }

    ~Device() { stopEngine(); }

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    QString preferencesPath() const { return dir_.filePath(QStringLiteral("preferences.sqlite")); }

    // Registers the account, keeps its token and, unless told otherwise,
    // starts the engine (which loads the cached state and runs its first cycle).
    void signUp(const QString& emailAddress, bool start = true)
    {
        const Account account = registerAccount(*api, emailAddress, password);
        await(tokens->write(account.token));
        userId = account.userId;
        token = account.token;
        email = emailAddress;
        if (start)
            startEngine();
    }

    // A fresh engine on this device's preferences file, as after a restart.
    void startEngine()
    {
        stopEngine();
        if (!preferences)
            preferences = await(Preferences::open(preferencesPath()));
        cacheStore = std::make_shared<SharedPrefsCacheStore>(preferences);
        // No timed cycles: the tests decide when a device syncs.
        engine = std::make_unique<OfflineSync>(repo, cacheStore, Micros(0), userId);
        await(engine->start());
    }

    void stopEngine()
    {
        if (!engine)
            return;
        settle(*engine);
        engine.reset();
    }

    // One cycle, and every snapshot write it queued.
    void sync()
    {
        await(engine->sync());
        settle(*engine);
    }

    void setOffline(bool offline) { http->setOffline(offline); }

    std::shared_ptr<MemoryTokenStore> tokens;
    std::shared_ptr<SwitchableHttpClient> http;
    std::shared_ptr<ApiClient> api;
    std::shared_ptr<ListRepository> repo;
    std::shared_ptr<Preferences> preferences;
    std::shared_ptr<CacheStore> cacheStore;
    std::unique_ptr<OfflineSync> engine;
    QString userId;
    QString token;
    QString email;
    QString password = QStringLiteral("password1");
};

// What a user sees of one list, independent of ids: one line per store, per
// section and per item, sorted, so that two devices and the server compare.
inline QStringList describeRows(const std::vector<ListItem>& items, const std::vector<Store>& stores,
                                const std::vector<Section>& sections)
{
    auto storeName = [&](const std::optional<QString>& id) {
        if (!id)
            return QStringLiteral("-");
        for (const Store& s : stores)
            if (s.id() == *id)
                return s.name();
        return QStringLiteral("?") + *id;
    };
    auto sectionName = [&](const std::optional<QString>& id) {
        if (!id)
            return QStringLiteral("-");
        for (const Section& s : sections)
            if (s.id() == *id)
                return s.name();
        return QStringLiteral("?") + *id;
    };
    QStringList out;
    for (const Store& s : stores)
        out << QStringLiteral("store %1").arg(s.name());
    for (const Section& s : sections)
        out << QStringLiteral("section %1 / %2").arg(storeName(s.storeId()), s.name());
    for (const ListItem& i : items)
        out << QStringLiteral("item %1 | %2 | %3 | %4 / %5")
                   .arg(i.name(), i.checked() ? QStringLiteral("checked") : QStringLiteral("open"),
                        i.notes().value_or(QStringLiteral("-")), storeName(i.storeId()), sectionName(i.sectionId()));
    out.sort();
    return out;
}

inline QStringList describe(const OfflineSync& engine, const QString& listId)
{
    return describeRows(engine.itemsFor(listId), engine.storesFor(listId), engine.sectionsFor(listId));
}

// The same, as the server holds it.
inline QStringList describeOnServer(ListRepository& repo, const QString& listId)
{
    const auto items = await(repo.fetchItems(listId));
    const auto stores = await(repo.fetchStores(listId));
    const auto sections = await(repo.fetchSections(listId));
    return describeRows(items, stores, sections);
}

template <class T>
std::optional<T> findByName(const std::vector<T>& rows, const QString& name)
{
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const T& r) { return r.name() == name; });
    if (it == rows.end())
        return std::nullopt;
    return *it;
}

inline std::optional<ShoppingList> findList(const OfflineSync& engine, const QString& listId)
{
    for (const ShoppingList& l : engine.lists())
        if (l.id() == listId)
            return l;
    return std::nullopt;
}

} // namespace kg::e2e
