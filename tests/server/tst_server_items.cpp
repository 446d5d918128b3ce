// Items, stores and sections on the reference server, over real HTTP.

#include "server/server_harness.h"

#include <QtTest>

#include <chrono>
#include <memory>

using kg::test::idsOf;
using kg::test::json;
using kg::test::Reply;
using kg::test::ServerHarness;

namespace {

// "2024-05-01T09:30:00.000Z" to microseconds, for comparing with the clock.
std::int64_t parseInstant(const std::string &text)
{
    // ISO text with milliseconds becomes microseconds by multiplying by 1000, so 1500 ms gives
    // 1500000 µs. Text that does not parse gives -1, which fails every range check against the
    // clock.
    const QDateTime time = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
    return time.isValid() ? time.toMSecsSinceEpoch() * 1000 : -1;
}

} // namespace

// Each test gets a new harness in init, dropped in cleanup, so anna starts with one empty list and
// ids, versions and the clock start afresh.
class TestServerItems : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ServerHarness> h;
    std::string anna;
    std::string list;

    // Path of an item within the list made in init.
    std::string itemPath(const std::string &item) const { return "/v1/lists/" + list + "/items/" + item; }

private slots:
    void init()
    {
        h = std::make_unique<ServerHarness>();
        anna = h->signUp("anna@example.org");
        list = h->createList(anna, "Weekly");
    }
    void cleanup() { h.reset(); }

    void newItem()
    {
        // Server clock in microseconds, taken before the item is created.
        const std::int64_t before = h->server.now();
        const Reply created = h->post("/v1/lists/" + list + "/items", {{"name", "  Milk "}, {"clientId", "local-1"}}, anna);
        QCOMPARE(created.status, 201);
        const json &item = created.value;
        std::vector<std::string> keys;
        // ordered_json keeps members in wire order, while plain json sorts its keys, so only this
        // parse can check the order the server writes.
        const auto ordered = nlohmann::ordered_json::parse(created.body);
        for (auto it = ordered.begin(); it != ordered.end(); ++it)
            keys.push_back(it.key());
        QCOMPARE(keys, (std::vector<std::string>{"id", "listId", "name", "notes", "checked", "version",
                                                 "checkedAt", "updatedAt", "storeId", "sectionId"}));
        QCOMPARE(item.at("listId").get<std::string>(), list);
        QCOMPARE(item.at("name"), json("Milk"));
        QVERIFY(item.at("notes").is_null());
        QCOMPARE(item.at("checked"), json(false));
        QCOMPARE(created.version(), 1);
        QVERIFY(item.at("checkedAt").is_null());
        const std::int64_t updated = parseInstant(item.at("updatedAt").get<std::string>());
        // updatedAt has millisecond precision and may be truncated below before. The 1000 µs slack
        // allows that, while the upper bound keeps it no later than the clock now.
        QVERIFY(updated >= before - 1000 && updated <= h->server.now());
        QVERIFY(item.at("storeId").is_null());
        QVERIFY(item.at("sectionId").is_null());
        // The list holds exactly the one new item.
        QCOMPARE(idsOf(h->get("/v1/lists/" + list + "/items", anna).value), std::vector<std::string>{created.id()});
    }

    void creationIsIdempotentByClientId()
    {
        const Reply first = h->addItem(anna, list, "Milk", "local-aa");
        // The same clientId in the same list is answered 200 with the item made the first time,
        // not 201 with a new one.
        const Reply repeat = h->post("/v1/lists/" + list + "/items", {{"name", "Milk"}, {"clientId", "local-aa"}}, anna);
        QCOMPARE(repeat.status, 200);
        QCOMPARE(repeat.value, first.value);
        // A repeat after a change answers the item as it is now.
        h->patch(itemPath(first.id()), {{"checked", true}, {"version", 1}}, anna);
        const Reply later = h->post("/v1/lists/" + list + "/items", {{"name", "Milk"}, {"clientId", "local-aa"}}, anna);
        QCOMPARE(later.id(), first.id());
        // The repeat answers the current state, version 2, not the state at creation.
        QCOMPARE(later.version(), 2);

        const Reply other = h->addItem(anna, list, "Milk", "local-bb");
        QVERIFY(other.id() != first.id());
        const std::string second = h->createList(anna, "Other");
        // Client ids are per list: the same local-aa in another list makes a different item.
        QVERIFY(h->addItem(anna, second, "Milk", "local-aa").id() != first.id());
        // Without a client id every request creates.
        QVERIFY(h->addItem(anna, list, "Milk").id() != h->addItem(anna, list, "Milk").id());
        // Four items in this list: local-aa, local-bb and the two created without a client id.
        QCOMPARE(h->get("/v1/lists/" + list + "/items", anna).value.size(), std::size_t(4));

        // Stores and sections the same way.
        const Reply store = h->post("/v1/lists/" + list + "/stores", {{"name", "Market"}, {"clientId", "local-s"}}, anna);
        QCOMPARE(store.status, 201);
        const Reply storeAgain = h->post("/v1/lists/" + list + "/stores", {{"name", "Market"}, {"clientId", "local-s"}}, anna);
        QCOMPARE(storeAgain.status, 200);
        QCOMPARE(storeAgain.value, store.value);
        const json sectionBody{{"storeId", store.id()}, {"name", "Dairy"}, {"clientId", "local-x"}};
        const Reply section = h->post("/v1/lists/" + list + "/sections", sectionBody, anna);
        QCOMPARE(section.status, 201);
        // The same section body twice; the second post returns the first section with 200.
        const Reply sectionAgain = h->post("/v1/lists/" + list + "/sections", sectionBody, anna);
        QCOMPARE(sectionAgain.status, 200);
        QCOMPARE(sectionAgain.value, section.value);
        QCOMPARE(h->get("/v1/lists/" + list + "/sections", anna).value.size(), std::size_t(1));
    }

    void checkingSetsAndClearsCheckedAt()
    {
        const std::string item = h->addItem(anna, list, "Milk").id();
        // Moving the clock 90 seconds ahead separates the check time from the creation time.
        h->server.advanceClock(std::chrono::seconds(90));
        const std::int64_t before = h->server.now();
        const Reply checked = h->patch(itemPath(item), {{"checked", true}, {"version", 1}}, anna);
        QCOMPARE(checked.status, 200);
        QCOMPARE(checked.value.at("checked"), json(true));
        QCOMPARE(checked.version(), 2);
        const std::int64_t checkedAt = parseInstant(checked.value.at("checkedAt").get<std::string>());
        QVERIFY(checkedAt >= before - 1000 && checkedAt <= h->server.now());
        // One write sets both stamps from the same instant.
        QCOMPARE(checked.value.at("updatedAt"), checked.value.at("checkedAt"));

        // Checking a checked item changes nothing, not even the version.
        h->server.advanceClock(std::chrono::seconds(5));
        // Version 2 is current. The answer must match the earlier one in every member, including
        // updatedAt, even though the clock moved.
        const Reply again = h->patch(itemPath(item), {{"checked", true}, {"version", 2}}, anna);
        QCOMPARE(again.value, checked.value);

        // Version 2 is still current because the no-op check did not step it.
        const Reply unchecked = h->patch(itemPath(item), {{"checked", false}, {"version", 2}}, anna);
        QCOMPARE(unchecked.version(), 3);
        QVERIFY(unchecked.value.at("checkedAt").is_null());
        // The clock moved 5 seconds, so unchecking gives a new updatedAt.
        QVERIFY(unchecked.value.at("updatedAt") != checked.value.at("updatedAt"));
    }

    void namesAndNotes()
    {
        const std::string item = h->addItem(anna, list, "Milk").id();
        // Name and notes are both trimmed, and both change in one version step from 1 to 2.
        Reply r = h->patch(itemPath(item), {{"name", " Oat milk "}, {"notes", "  2 litres "}, {"version", 1}}, anna);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.value.at("name"), json("Oat milk"));
        QCOMPARE(r.value.at("notes"), json("2 litres"));
        QCOMPARE(r.version(), 2);
        // Members that are not sent stay.
        r = h->patch(itemPath(item), {{"checked", true}, {"version", 2}}, anna);
        QCOMPARE(r.value.at("name"), json("Oat milk"));
        QCOMPARE(r.value.at("notes"), json("2 litres"));
        // Empty notes are stored as null, and that still counts as a change: version 3 to 4.
        r = h->patch(itemPath(item), {{"notes", ""}, {"version", 3}}, anna);
        QVERIFY(r.value.at("notes").is_null());
        QCOMPARE(r.version(), 4);
        r = h->patch(itemPath(item), {{"notes", "x"}, {"version", 4}}, anna);
        // Whitespace-only notes become null as well; each patch here steps the version once, so 4
        // goes to 5, 6, 7 and 8.
        r = h->patch(itemPath(item), {{"notes", "   "}, {"version", 5}}, anna);
        QVERIFY(r.value.at("notes").is_null());
        r = h->patch(itemPath(item), {{"notes", "y"}, {"version", 6}}, anna);
        r = h->patch(itemPath(item), {{"notes", nullptr}, {"version", 7}}, anna);
        QVERIFY(r.value.at("notes").is_null());
        QCOMPARE(r.version(), 8);
        // A write with nothing in it answers the item unchanged.
        r = h->patch(itemPath(item), {{"version", 8}}, anna);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.version(), 8);
    }

    void textLimits_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        // 100 characters that each take two bytes in UTF-8, 200 bytes in all.
        const QString umlauts100 = QString(100, QChar(0x00E4));
        for (const char *kind : {"list", "store", "section"}) {
            QTest::addRow("%s empty", kind) << kind << "" << 400 << "invalid_name";
            // Tab and the ideographic space U+3000 count as blank, so this name is empty after
            // trimming.
            QTest::addRow("%s blank", kind) << kind << " \t\u3000 " << 400 << "invalid_name";
            QTest::addRow("%s 100", kind) << kind << QString(100, 'a') << 200 << "";
            // 104 characters with padding, but exactly 100 once trimmed, so accepted.
            QTest::addRow("%s 100 padded", kind) << kind << "  " + QString(100, 'a') + "  " << 200 << "";
            // Accepted although it is 200 bytes in UTF-8, so the 100 limit is not counted in
            // bytes.
            QTest::addRow("%s 100 two-byte", kind) << kind << umlauts100 << 200 << "";
            QTest::addRow("%s 101", kind) << kind << QString(101, 'a') << 400 << "invalid_name";
        }
        // Item names allow 200 characters and notes 500; one more is refused.
        QTest::newRow("item 200") << "item" << QString(200, 'a') << 200 << "";
        QTest::newRow("item 201") << "item" << QString(201, 'a') << 400 << "invalid_name";
        QTest::newRow("item blank") << "item" << "   " << 400 << "invalid_name";
        QTest::newRow("notes 500") << "notes" << QString(500, 'n') << 200 << "";
        QTest::newRow("notes 501") << "notes" << QString(501, 'n') << 400 << "invalid_notes";
    }

    // Each kind is tried on creation and on renaming.
    void textLimits()
    {
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(int, status);
        QFETCH(QString, code);
        const std::string value = text.toStdString();
        // Fixtures are made for every row so each rename has a target at version 1.
        const std::string store = h->addStore(anna, list, "Market").id();
        const std::string section = h->addSection(anna, list, store, "Dairy").id();
        const std::string item = h->addItem(anna, list, "Milk").id();
        const std::string base = "/v1/lists/" + list;

        std::vector<Reply> replies;
        if (kind == "list") {
            replies.push_back(h->post("/v1/lists", {{"name", value}}, anna));
            // The list from init is at version 1, so the rename fails only on its name.
            replies.push_back(h->patch(base, {{"name", value}, {"version", 1}}, anna));
        } else if (kind == "store") {
            replies.push_back(h->post(base + "/stores", {{"name", value}}, anna));
            replies.push_back(h->patch(base + "/stores/" + store, {{"name", value}, {"version", 1}}, anna));
        } else if (kind == "section") {
            replies.push_back(h->post(base + "/sections", {{"storeId", store}, {"name", value}}, anna));
            replies.push_back(h->patch(base + "/sections/" + section, {{"name", value}, {"version", 1}}, anna));
        } else if (kind == "item") {
            replies.push_back(h->post(base + "/items", {{"name", value}}, anna));
            replies.push_back(h->patch(itemPath(item), {{"name", value}, {"version", 1}}, anna));
        } else {
            // Notes have no creation path, so this kind gets only the patch.
            replies.push_back(h->patch(itemPath(item), {{"notes", value}, {"version", 1}}, anna));
        }
        for (const Reply &reply : replies) {
            // Creation answers 201 and a rename 200; folding 201 into 200 lets one expected status
            // serve both.
            QCOMPARE(reply.status == 201 ? 200 : reply.status, status);
            // Rows that succeed expect an empty error code.
            QCOMPARE(QString::fromStdString(reply.errorCode()), code);
            // Notes answers are not checked by name. For other successes the stored name is the
            // trimmed input.
            if (status == 200 && kind != "notes")
                QCOMPARE(QString::fromStdString(reply.value.at("name").get<std::string>()), text.trimmed());
        }
    }

    void staleVersionsAreConflicts()
    {
        const std::string item = h->addItem(anna, list, "Milk").id();
        const std::string store = h->addStore(anna, list, "Market").id();
        const std::string section = h->addSection(anna, list, store, "Dairy").id();
        const std::string other = h->createList(anna, "Other");
        const std::string base = "/v1/lists/" + list;
        // Every record is at version 1, so each version here is stale: 2, 0, 7 or 2. Every request
        // is sent before any check.
        const std::vector<Reply> replies = {
            h->patch(itemPath(item), {{"checked", true}, {"version", 2}}, anna),
            h->patch(itemPath(item), {{"name", "x"}, {"version", 0}}, anna),
            h->del(itemPath(item) + "?version=7", anna),
            h->post(itemPath(item) + "/move", {{"targetListId", other}, {"version", 2}}, anna),
            h->patch(base + "/stores/" + store, {{"name", "x"}, {"version", 2}}, anna),
            h->del(base + "/stores/" + store + "?version=2", anna),
            h->patch(base + "/sections/" + section, {{"name", "x"}, {"version", 2}}, anna),
        };
        for (const Reply &reply : replies) {
            QCOMPARE(reply.status, 409);
            QCOMPARE(reply.errorCode(), std::string("version_conflict"));
            QVERIFY(!reply.errorMessage().empty());
        }
        // None of the refused writes changed the item or the store.
        const json items = h->get(base + "/items", anna).value;
        QCOMPARE(items.size(), std::size_t(1));
        QCOMPARE(items[0].at("name"), json("Milk"));
        QCOMPARE(items[0].at("version"), json(1));
        QCOMPARE(h->get(base + "/stores", anna).value[0].at("name"), json("Market"));
    }

    void recordsOfAnotherListAreNotFound()
    {
        const std::string other = h->createList(anna, "Other");
        const std::string item = h->addItem(anna, other, "Milk").id();
        const std::string store = h->addStore(anna, other, "Market").id();
        const std::string section = h->addSection(anna, other, store, "Dairy").id();
        const std::string base = "/v1/lists/" + list;
        // Each record exists, but under another list, so its address in this list is not found.
        // 999999 is an id that does not exist at all.
        for (const Reply &reply : {h->patch(base + "/items/" + item, {{"checked", true}, {"version", 1}}, anna),
                                   h->del(base + "/items/" + item + "?version=1", anna),
                                   h->patch(base + "/stores/" + store, {{"name", "x"}, {"version", 1}}, anna),
                                   h->del(base + "/stores/" + store + "?version=1", anna),
                                   h->patch(base + "/sections/" + section, {{"name", "x"}, {"version", 1}}, anna),
                                   h->patch(base + "/items/999999", {{"checked", true}, {"version", 1}}, anna)}) {
            QCOMPARE(reply.status, 404);
            QCOMPARE(reply.errorCode(), std::string("not_found"));
        }
        // The other list's item stays at version 1.
        QCOMPARE(h->get("/v1/lists/" + other + "/items", anna).value[0].at("version"), json(1));
    }

    // Placements that do not fit the list's stores and sections are answered 409 version_conflict,
    // not 400.
    void placement_data()
    {
        QTest::addColumn<QString>("storeId");
        QTest::addColumn<QString>("sectionId");
        QTest::addColumn<int>("status");
        // STORE and SECTION are this list's; SECTION2 is in STORE2; FOREIGN
        // ones belong to another list; null is JSON null.
        QTest::newRow("store and section") << "STORE" << "SECTION" << 200;
        QTest::newRow("store only") << "STORE" << "null" << 200;
        QTest::newRow("out of any store") << "null" << "null" << 200;
        QTest::newRow("section of another store") << "STORE" << "SECTION2" << 409;
        QTest::newRow("section without store") << "null" << "SECTION" << 409;
        QTest::newRow("store of another list") << "FOREIGN_STORE" << "null" << 409;
        QTest::newRow("section of another list") << "STORE" << "FOREIGN_SECTION" << 409;
        QTest::newRow("unknown store") << "999999" << "null" << 409;
        QTest::newRow("local id") << "local-0123456789abcdef0123456789abcdef" << "null" << 409;
    }

    void placement()
    {
        QFETCH(QString, storeId);
        QFETCH(QString, sectionId);
        QFETCH(int, status);
        const std::string store = h->addStore(anna, list, "Market").id();
        const std::string section = h->addSection(anna, list, store, "Dairy").id();
        const std::string store2 = h->addStore(anna, list, "Bakery").id();
        const std::string section2 = h->addSection(anna, list, store2, "Bread").id();
        const std::string other = h->createList(anna, "Other");
        const std::string foreignStore = h->addStore(anna, other, "Elsewhere").id();
        const std::string foreignSection = h->addSection(anna, other, foreignStore, "Aisle").id();
        const std::string item = h->addItem(anna, list, "Milk").id();
        // Start from a placement so that "out of any store" is a change.
        h->patch(itemPath(item), {{"placement", {{"storeId", store2}, {"sectionId", section2}}}, {"version", 1}}, anna);

        // Turns row names into the ids of this run. null becomes JSON null, and anything else
        // passes through as a literal id.
        auto resolve = [&](const QString &name) -> json {
            if (name == "null")
                return nullptr;
            if (name == "STORE") return store;
            if (name == "SECTION") return section;
            if (name == "SECTION2") return section2;
            if (name == "FOREIGN_STORE") return foreignStore;
            if (name == "FOREIGN_SECTION") return foreignSection;
            return name.toStdString();
        };
        const json wanted{{"storeId", resolve(storeId)}, {"sectionId", resolve(sectionId)}};
        // Version 2 is current, so only the placement can cause a refusal.
        const Reply reply = h->patch(itemPath(item), {{"placement", wanted}, {"version", 2}}, anna);
        QCOMPARE(reply.status, status);
        const json now = h->get("/v1/lists/" + list + "/items", anna).value[0];
        if (status == 200) {
            QCOMPARE(reply.value.at("storeId"), wanted.at("storeId"));
            QCOMPARE(reply.value.at("sectionId"), wanted.at("sectionId"));
            // An accepted placement steps the version to 3, and the list read back matches the
            // answer.
            QCOMPARE(reply.version(), 3);
            QCOMPARE(now, reply.value);
        } else {
            // A refusal leaves the item in store2 at version 2.
            QCOMPARE(reply.errorCode(), std::string("version_conflict"));
            QCOMPARE(now.at("storeId"), json(store2));
            QCOMPARE(now.at("version"), json(2));
        }
    }

    void moveToAnotherList()
    {
        const std::string bert = h->signUp("bert@example.org");
        const std::string target = h->createList(anna, "Other");
        const std::string bertsList = h->createList(bert, "Bert's");
        const std::string store = h->addStore(anna, list, "Market").id();
        const std::string item = h->addItem(anna, list, "Milk").id();
        // The item is placed in a store of the source list, so the move must clear it; version
        // becomes 2.
        h->patch(itemPath(item), {{"placement", {{"storeId", store}, {"sectionId", nullptr}}}, {"version", 1}}, anna);

        // A list anna cannot see is answered as not found rather than forbidden.
        const Reply hidden = h->post(itemPath(item) + "/move", {{"targetListId", bertsList}, {"version", 2}}, anna);
        QCOMPARE(hidden.status, 404);
        QCOMPARE(hidden.errorCode(), std::string("not_found"));
        // Moving into the item's own list is a bad request.
        const Reply same = h->post(itemPath(item) + "/move", {{"targetListId", list}, {"version", 2}}, anna);
        QCOMPARE(same.status, 400);

        const Reply moved = h->post(itemPath(item) + "/move", {{"targetListId", target}, {"version", 2}}, anna);
        QCOMPARE(moved.status, 200);
        QCOMPARE(h->get("/v1/lists/" + list + "/items", anna).value, json::array());
        const json there = h->get("/v1/lists/" + target + "/items", anna).value;
        QCOMPARE(there.size(), std::size_t(1));
        QCOMPARE(there[0].at("id").get<std::string>(), item);
        QCOMPARE(there[0].at("listId").get<std::string>(), target);
        // Stores belong to a list, so the moved item comes out of any store and the move steps the
        // version to 3.
        QVERIFY(there[0].at("storeId").is_null());
        QVERIFY(there[0].at("sectionId").is_null());
        QCOMPARE(there[0].at("version"), json(3));
        QCOMPARE(there[0].at("name"), json("Milk"));
        // The old address of the item is gone.
        QCOMPARE(h->patch(itemPath(item), {{"checked", true}, {"version", 3}}, anna).status, 404);
        // Repeating the move (its answer was lost) answers the moved item;
        // once the item changed again, a repeat no longer matches.
        const Reply repeat = h->post(itemPath(item) + "/move", {{"targetListId", target}, {"version", 2}}, anna);
        QCOMPARE(repeat.status, 200);
        QCOMPARE(repeat.value, there[0]);
        // Checking the item at its new address steps it to 4.
        h->patch("/v1/lists/" + target + "/items/" + item, {{"checked", true}, {"version", 3}}, anna);
        // Once version 4 exists, the repeated move no longer matches and the old address is not
        // found.
        QCOMPARE(h->post(itemPath(item) + "/move", {{"targetListId", target}, {"version", 2}}, anna).status, 404);
        QCOMPARE(h->get("/v1/lists/" + target + "/items", anna).value[0].at("version"), json(4));

        // Moving needs membership of the target as well: a member of only
        // the source cannot move into the owner's other lists.
        h->share(anna, target, "bert@example.org");
        const std::string item2 = h->addItem(anna, target, "Bread").id();
        // bert can reach item2, but the target list is hidden from him, so the move is not found.
        const Reply intoHidden = h->post("/v1/lists/" + target + "/items/" + item2 + "/move",
                                         {{"targetListId", list}, {"version", 1}}, bert);
        QCOMPARE(intoHidden.status, 404);
    }

    void deleteItem()
    {
        const std::string item = h->addItem(anna, list, "Milk").id();
        // Deleting needs a version in the query; a missing or non-numeric version is a bad
        // request.
        QCOMPARE(h->del(itemPath(item), anna).status, 400);
        QCOMPARE(h->del(itemPath(item) + "?version=one", anna).status, 400);
        QCOMPARE(h->del(itemPath(item) + "?version=1", anna).status, 204);
        QCOMPARE(h->get("/v1/lists/" + list + "/items", anna).value, json::array());
        // A second delete of the same item finds nothing.
        QCOMPARE(h->del(itemPath(item) + "?version=1", anna).status, 404);
    }

    void storeLimit()
    {
        for (int i = 0; i < 100; ++i) {
            const Reply r = h->post("/v1/lists/" + list + "/stores",
                                    {{"name", "Store " + std::to_string(i)}, {"clientId", "c" + std::to_string(i)}}, anna);
            QCOMPARE(r.status, 201);
        }
        // The 101st store of the list is refused with store_count_limit, and the message names the
        // limit.
        const Reply over = h->post("/v1/lists/" + list + "/stores", {{"name", "Corner shop"}, {"clientId", "c100"}}, anna);
        QCOMPARE(over.status, 409);
        QCOMPARE(over.errorCode(), std::string("store_count_limit"));
        QVERIFY2(over.errorMessage().find("100") != std::string::npos, over.errorMessage().c_str());
        // A repeated creation at the limit is still answered with its store.
        const Reply repeat = h->post("/v1/lists/" + list + "/stores", {{"name", "Store 7"}, {"clientId", "c7"}}, anna);
        QCOMPARE(repeat.status, 200);
        QCOMPARE(h->get("/v1/lists/" + list + "/stores", anna).value.size(), std::size_t(100));
        // The limit is per list.
        QCOMPARE(h->post("/v1/lists/" + h->createList(anna, "Other") + "/stores", {{"name", "Corner shop"}}, anna).status,
                 201);
    }

    void storesAndSections()
    {
        const Reply store = h->addStore(anna, list, " Market ");
        // A store answer has exactly these members, with the name trimmed.
        QCOMPARE(store.value, json({{"id", store.id()}, {"name", "Market"}, {"version", 1}, {"listId", list}}));
        const Reply section = h->addSection(anna, list, store.id(), "Dairy");
        QCOMPARE(section.value,
                 json({{"id", section.id()}, {"storeId", store.id()}, {"name", "Dairy"}, {"version", 1}, {"listId", list}}));
        const std::string base = "/v1/lists/" + list;
        const Reply renamedStore = h->patch(base + "/stores/" + store.id(), {{"name", "Farmers market"}, {"version", 1}}, anna);
        QCOMPARE(renamedStore.value.at("name"), json("Farmers market"));
        QCOMPARE(renamedStore.version(), 2);
        const Reply renamedSection = h->patch(base + "/sections/" + section.id(), {{"name", "Cheese"}, {"version", 1}}, anna);
        QCOMPARE(renamedSection.version(), 2);
        QCOMPARE(h->get(base + "/stores", anna).value, json::array({renamedStore.value}));
        QCOMPARE(h->get(base + "/sections", anna).value, json::array({renamedSection.value}));

        // A section needs a store of this list.
        const std::string other = h->createList(anna, "Other");
        const std::string foreign = h->addStore(anna, other, "Elsewhere").id();
        // A store of another list, an unknown id and a local id are all refused as
        // version_conflict.
        for (const std::string &storeId : {foreign, std::string("999999"), std::string("local-abc")}) {
            const Reply refused = h->post(base + "/sections", {{"storeId", storeId}, {"name", "Fruit"}}, anna);
            QCOMPARE(refused.status, 409);
            QCOMPARE(refused.errorCode(), std::string("version_conflict"));
        }
        // A section without a storeId is a bad request.
        QCOMPARE(h->post(base + "/sections", {{"name", "Fruit"}}, anna).status, 400);
        // There is no route to delete a section.
        QCOMPARE(h->del(base + "/sections/" + section.id() + "?version=2", anna).status, 404);
    }

    void deletingAStoreTakesItsItemsOut()
    {
        const std::string store = h->addStore(anna, list, "Market").id();
        const std::string keep = h->addStore(anna, list, "Bakery").id();
        const std::string dairy = h->addSection(anna, list, store, "Dairy").id();
        const std::string fruit = h->addSection(anna, list, store, "Fruit").id();
        const std::string bread = h->addSection(anna, list, keep, "Bread").id();
        const std::string milk = h->addItem(anna, list, "Milk").id();
        const std::string apples = h->addItem(anna, list, "Apples").id();
        const std::string rolls = h->addItem(anna, list, "Rolls").id();
        // milk and apples are placed in store, which will be deleted; rolls goes to keep. Each
        // placement steps its item to version 2.
        h->patch(itemPath(milk), {{"placement", {{"storeId", store}, {"sectionId", dairy}}}, {"version", 1}}, anna);
        h->patch(itemPath(apples), {{"placement", {{"storeId", store}, {"sectionId", nullptr}}}, {"version", 1}}, anna);
        h->patch(itemPath(rolls), {{"placement", {{"storeId", keep}, {"sectionId", bread}}}, {"version", 1}}, anna);

        const std::string base = "/v1/lists/" + list;
        // Deleting store also removes its sections, dairy and fruit, leaving only bread.
        QCOMPARE(h->del(base + "/stores/" + store + "?version=1", anna).status, 204);
        QCOMPARE(idsOf(h->get(base + "/stores", anna).value), std::vector<std::string>{keep});
        QCOMPARE(idsOf(h->get(base + "/sections", anna).value), std::vector<std::string>{bread});
        const json items = h->get(base + "/items", anna).value;
        QCOMPARE(items.size(), std::size_t(3));
        for (const json &item : items) {
            const std::string id = item.at("id").get<std::string>();
            // rolls is untouched at version 2. Items placed in the deleted store lose store and
            // section and step from 2 to 3.
            if (id == rolls) {
                QCOMPARE(item.at("storeId"), json(keep));
                QCOMPARE(item.at("version"), json(2));
            } else {
                QVERIFY(item.at("storeId").is_null());
                QVERIFY(item.at("sectionId").is_null());
                QCOMPARE(item.at("version"), json(3));
            }
        }
        // fruit was deleted with its store, so renaming it is not found.
        QCOMPARE(h->patch(base + "/sections/" + fruit, {{"name", "x"}, {"version", 1}}, anna).status, 404);
    }
};

QTEST_GUILESS_MAIN(TestServerItems)
#include "tst_server_items.moc"
