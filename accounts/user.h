#pragma once

#include <QString>
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace kg {

// A signed-in person as the service describes them.
class User {
public:
    User(QString id, QString email, std::optional<QString> displayName = std::nullopt);

    const QString& id() const { return id_; }
    const QString& email() const { return email_; }
    const std::optional<QString>& displayName() const { return displayName_; }

    // Throws UserFormatError when "id" or "email" is missing or not text, or
    // "displayName" is neither text nor null.
    static User fromJson(const nlohmann::ordered_json& j);
    nlohmann::ordered_json toJson() const;

private:
    QString id_;
    QString email_;
    std::optional<QString> displayName_;
};

class UserFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace kg
