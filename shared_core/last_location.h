#pragma once

#include "platform/providers.h"

#include <QHash>
#include <QString>

#include <memory>
#include <optional>

namespace kg {

class Preferences;

// "/" and "/lists/<id>" are worth coming back to; the splash, the account
// screens and a bare "/lists/" are not.
bool isRestorable(const QString& location);

// The last visited place of each user ("guest" for the guest), so that a
// restart returns everyone to where they were.
class LastLocation {
public:
    LastLocation() = default; // memory only
    static std::shared_ptr<LastLocation> preferences(std::shared_ptr<Preferences> prefs);

    std::optional<QString> read(const QString& userId) const;
    void write(const QString& userId, const QString& location);

    static QString keyFor(const QString& userId) { return QStringLiteral("last_location.") + userId; }

private:
    std::shared_ptr<Preferences> prefs_;
    QHash<QString, QString> memory_;
};

extern const Provider<LastLocation> lastLocationProvider;

} // namespace kg
