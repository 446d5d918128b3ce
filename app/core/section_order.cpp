/*
 * Persists per-scope id orders as one JSON object in preferences, with a memory copy as fallback.
 * SectionOrder loads that map once at construction and applies drag moves to it. It then writes
 * the whole map back through the store and signals changed.
 */
#include "app/core/section_order.h"

#include "platform/preferences.h"

#include <nlohmann/json.hpp>

namespace kg {

std::shared_ptr<SectionOrderStore> SectionOrderStore::preferences(std::shared_ptr<Preferences> prefs)
{
    auto store = std::make_shared<SectionOrderStore>();
    store->prefs_ = std::move(prefs);
    return store;
}

std::optional<SavedOrder> SectionOrderStore::decode(const QString& text)
{
    // Parses without exceptions: malformed text comes back discarded instead of throwing.
    const auto json = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    SavedOrder order;
    for (const auto& [scope, ids] : json.items()) {
        // One bad member rejects the whole text, so read falls back to the memory copy.
        if (!ids.is_array())
            return std::nullopt;
        QStringList list;
        list.reserve(static_cast<qsizetype>(ids.size()));
        for (const auto& id : ids) {
            if (!id.is_string())
                return std::nullopt;
            list << QString::fromStdString(id.get<std::string>());
        }
        order[QString::fromStdString(scope)] = std::move(list);
    }
    return order;
}

QString SectionOrderStore::encode(const SavedOrder& order)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    // std::map iterates keys in sorted order, so the JSON members come out sorted by scope.
    for (const auto& [scope, ids] : order) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& id : ids)
            array.push_back(id.toStdString());
        json[scope.toStdString()] = std::move(array);
    }
    return QString::fromStdString(json.dump());
}

SavedOrder SectionOrderStore::read() const
{
    if (prefs_) {
        if (const auto text = prefs_->getString(key())) {
            if (auto order = decode(*text))
                return *order;
        }
    }
    return memory_;
}

void SectionOrderStore::write(const SavedOrder& order)
{
    memory_ = order;
    if (prefs_)
        prefs_->setString(key(), encode(order));
}

SectionOrder::SectionOrder(std::shared_ptr<SectionOrderStore> store) : store_(std::move(store)), value_(store_->read()) {}

void SectionOrder::move(const QString& scope, const QStringList& currentIds, const QString& movedId,
                        const QString& targetId, bool before)
{
    // movedId need not be among currentIds; if it is not, it is inserted as new. Example: in
    // [a,b,c,d], moving a before c first removes it to give [b,c,d], then finds c at 1 and inserts
    // there, giving [b,a,c,d].
    QStringList ids = currentIds;
    ids.removeOne(movedId);
    const qsizetype target = ids.indexOf(targetId);
    // Also taken when movedId equals targetId and appears once, since that copy was just removed.
    if (target < 0)
        return;
    ids.insert(before ? target : target + 1, movedId);
    SavedOrder next = value_;
    next[scope] = std::move(ids);
    value_ = std::move(next);
    // Saved before emitting, so a listener that reads the store sees the new order.
    store_->write(value_);
    emit changed();
}

const Provider<SectionOrderStore> sectionOrderStoreProvider{QStringLiteral("sectionOrderStoreProvider"),
                                                           [](Ref&) { return std::make_shared<SectionOrderStore>(); }};

const Provider<SectionOrder> sectionOrderProvider{QStringLiteral("sectionOrderProvider"), [](Ref& ref) {
    return std::make_shared<SectionOrder>(ref.watch(sectionOrderStoreProvider));
}};

} // namespace kg
