/*
 * Forwards each token operation to one key of the platform's secure storage. The default provider
 * throws, so reading it without a start-up override fails with that message.
 */
#include "shared_core/token_store.h"

#include "platform/secure_storage.h"

#include <stdexcept>

namespace kg {

SecureTokenStore::SecureTokenStore(QString key, std::shared_ptr<SecureStorage> storage)
    : key_(std::move(key)), storage_(std::move(storage))
{
}

QCoro::Task<std::optional<QString>> SecureTokenStore::read()
{
    auto storage = storage_; // keeps the storage alive across the wait
    co_return co_await storage->read(key_);
}

QCoro::Task<void> SecureTokenStore::write(QString token)
{
    auto storage = storage_;
    co_await storage->write(key_, std::move(token));
}

QCoro::Task<void> SecureTokenStore::clear()
{
    auto storage = storage_;
    co_await storage->remove(key_);
}

const Provider<TokenStore> tokenStoreProvider{QStringLiteral("tokenStoreProvider"), [](Ref&) -> std::shared_ptr<TokenStore> {
    throw std::logic_error("The app must override tokenStoreProvider.");
}};

} // namespace kg
