#pragma once

#include "platform/providers.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace kg {

class SecureStorage;

// Where the bearer token lives. Read anew for every request, so a token
// written or cleared by the account session takes effect at once.
class TokenStore {
public:
    virtual ~TokenStore() = default;
    virtual QCoro::Task<std::optional<QString>> read() = 0;
    virtual QCoro::Task<void> write(QString token) = 0;
    virtual QCoro::Task<void> clear() = 0;
};

// The token in the platform's secure storage under one key.
class SecureTokenStore final : public TokenStore {
public:
    SecureTokenStore(QString key, std::shared_ptr<SecureStorage> storage);

    const QString& key() const { return key_; }
    QCoro::Task<std::optional<QString>> read() override;
    QCoro::Task<void> write(QString token) override;
    QCoro::Task<void> clear() override;

private:
    QString key_;
    std::shared_ptr<SecureStorage> storage_;
};

// The bearer token's store; start-up binds a SecureTokenStore.
extern const Provider<TokenStore> tokenStoreProvider;

} // namespace kg
