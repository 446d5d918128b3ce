/*
 * Converts a User to and from a JSON object. fromJson checks the shape and throws UserFormatError
 * at the first bad member. toJson always writes all three members, with null for a missing display
 * name, so its output reads back through fromJson.
 */
#include "accounts/user.h"

namespace kg {

namespace {

// Fetches a member that must be present and be a string; an empty string passes.
QString requiredText(const nlohmann::ordered_json& j, const char* key)
{
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        throw UserFormatError(std::string("User: \"") + key + "\" must be a string");
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

User::User(QString id, QString email, std::optional<QString> displayName)
    : id_(std::move(id)), email_(std::move(email)), displayName_(std::move(displayName))
{
}

User User::fromJson(const nlohmann::ordered_json& j)
{
    if (!j.is_object())
        throw UserFormatError("User: expected an object");
    std::optional<QString> displayName;
    // An absent member and an explicit null both leave the display name unset.
    if (const auto it = j.find("displayName"); it != j.end() && !it->is_null()) {
        if (!it->is_string())
            throw UserFormatError("User: \"displayName\" must be a string or null");
        displayName = QString::fromStdString(it->get<std::string>());
    }
    return User(requiredText(j, "id"), requiredText(j, "email"), std::move(displayName));
}

nlohmann::ordered_json User::toJson() const
{
    nlohmann::ordered_json j;
    j["id"] = id_.toStdString();
    j["email"] = email_.toStdString();
    j["displayName"] = displayName_ ? nlohmann::ordered_json(displayName_->toStdString()) : nlohmann::ordered_json(nullptr);
    return j;
}

} // namespace kg
