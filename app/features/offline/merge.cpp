/*
 * Orders server rows by the value of their ids and indexes what a change feed removed. idOrder
 * turns an id into a sort key, and compareItems and sortedLists build on it. Removals groups
 * removed ids so that mergeRows can look them up per list.
 */
#include "app/features/offline/merge.h"

namespace kg {

std::int64_t idOrder(const QString& id)
{
    // Server ids are plain decimals: read them directly (this runs for every
    // comparison while sorting rows). Anything else takes the general path.
    if (!id.isEmpty() && id.size() <= 18) {
        std::int64_t v = 0;
        bool digits = true;
        for (const QChar c : id) {
            const char16_t u = c.unicode();
            if (u < u'0' || u > u'9') {
                digits = false;
                break;
            }
            v = v * 10 + (u - u'0');
        }
        if (digits)
            return v;
    }
    // Signs, 19-digit values and other text end up here: "-5" gives -5, while "abc" or an
    // overflowing id gives 0.
    bool ok = false;
    const qlonglong v = id.toLongLong(&ok);
    return ok ? v : 0;
}

bool compareItems(const ListItem& a, const ListItem& b)
{
    if (a.checked() != b.checked())
        return !a.checked();
    return idOrder(a.id()) < idOrder(b.id());
}

std::vector<ShoppingList> sortedLists(std::vector<ShoppingList> lists)
{
    std::sort(lists.begin(), lists.end(),
              [](const ShoppingList& a, const ShoppingList& b) { return idOrder(a.id()) < idOrder(b.id()); });
    return lists;
}

Removals::Removals(const std::vector<RemovedEntity>& removed)
{
    for (const auto& r : removed) {
        // A removal of any other kind that has no list id is dropped here.
        if (r.kind == QLatin1String("list"))
            lists_.insert(r.id);
        else if (r.listId)
            rows_[r.kind + u':' + *r.listId].insert(r.id);
    }
}

const QSet<QString>* Removals::rowsOf(const QString& kind, const QString& listId) const
{
    // Avoids building the lookup key when only lists were removed.
    if (rows_.isEmpty())
        return nullptr;
    const auto found = rows_.constFind(kind + u':' + listId);
    return found == rows_.constEnd() ? nullptr : &*found;
}

} // namespace kg
