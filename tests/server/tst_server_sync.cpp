// The change feed "/v1/sync" of the reference server, over real HTTP.

#include "server/server_harness.h"

#include <QtTest>

#include <algorithm>
#include <chrono>
#include <memory>

using kg::test::idsOf;
using kg::test::json;
using kg::test::Reply;
using kg::test::ServerHarness;

namespace {

// Builds one expected entry of a feed's "removed" array. listId is added only when it is
// non-empty: removal("list", id) gives {"kind":"list","id":id}, while items, stores and sections
// also name their list.
json removal(const std::string &kind, const std::string &id, const std::string &listId = {})
{
    json r{{"kind", kind}, {"id", id}};
    if (!listId.empty())
        r["listId"] = listId;
    return r;
}

} // namespace

// Each slot starts on a fresh harness, so every version in a slot comes from one counter that all
// its users share.
class TestServerSync : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ServerHarness> h;
    std::string anna;
    std::string bert;

private slots:
    void init()
    {
        h = std::make_unique<ServerHarness>();
        anna = h->signUp("anna@example.org");
        bert = h->signUp("bert@example.org");
    }
    void cleanup() { h.reset(); }

    // Without a version the feed is full. It holds every list, item, store and section anna can
    // see, and nothing from bert's own list.
    void fullAnswerHoldsEverythingVisible()
    {
        const std::string list = h->createList(anna, "Weekly");
        const Reply store = h->addStore(anna, list, "Market");
        const Reply section = h->addSection(anna, list, store.id(), "Dairy");
        const Reply item = h->addItem(anna, list, "Milk");
        h->createList(bert, "Bert's own");

        const Reply answer = h->get("/v1/sync", anna);
        QCOMPARE(answer.status, 200);
        std::vector<std::string> keys;
        // The body is parsed again as nlohmann::ordered_json, which keeps keys in the order they
        // appear in the body, so the key order on the wire can be pinned down.
        const auto ordered = nlohmann::ordered_json::parse(answer.body);
        for (auto it = ordered.begin(); it != ordered.end(); ++it)
            keys.push_back(it.key());
        QCOMPARE(keys, (std::vector<std::string>{"version", "full", "lists", "items", "stores", "sections", "removed"}));
        const json &feed = answer.value;
        QVERIFY(feed.at("version").is_number_integer());
        QCOMPARE(feed.at("full"), json(true));
        // The lists part equals the /v1/lists answer exactly, so it leaves out bert's list.
        QCOMPARE(feed.at("lists"), h->get("/v1/lists", anna).value);
        QCOMPARE(feed.at("items"), json::array({item.value}));
        QCOMPARE(feed.at("stores"), json::array({store.value}));
        QCOMPARE(feed.at("sections"), json::array({section.value}));
        QCOMPARE(feed.at("removed"), json::array());
    }

    void incrementalAnswerHoldsOnlyLaterChanges()
    {
        const std::string list = h->createList(anna, "Weekly");
        const std::string milk = h->addItem(anna, list, "Milk").id();
        const std::string bread = h->addItem(anna, list, "Bread").id();
        const std::int64_t v1 = h->sync(anna).at("version").get<std::int64_t>();

        // With nothing changed since v1, the answer repeats v1, is not full and has every array
        // empty.
        const json quiet = h->sync(anna, v1);
        QCOMPARE(quiet, json({{"version", v1}, {"full", false}, {"lists", json::array()}, {"items", json::array()},
                              {"stores", json::array()}, {"sections", json::array()}, {"removed", json::array()}}));

        // The reply values of the patch and the store creation are what the feed must later carry,
        // field for field.
        const Reply checked = h->patch("/v1/lists/" + list + "/items/" + bread, {{"checked", true}, {"version", 1}}, anna);
        const Reply store = h->addStore(anna, list, "Market");
        const json feed = h->sync(anna, v1);
        QCOMPARE(feed.at("full"), json(false));
        QVERIFY(feed.at("version").get<std::int64_t>() > v1);
        // Only the list's contents changed, not the list itself, so "lists" stays empty.
        QCOMPARE(feed.at("lists"), json::array());
        QCOMPARE(feed.at("items"), json::array({checked.value}));
        QCOMPARE(feed.at("stores"), json::array({store.value}));

        // Passing the answer's version back gives nothing more; every change
        // moves the counter on.
        const std::int64_t v2 = feed.at("version").get<std::int64_t>();
        // Asking from the returned version gives no items, so a client that stores each answer's
        // version never gets a change twice.
        QCOMPARE(h->sync(anna, v2).at("items"), json::array());
        h->patch("/v1/lists/" + list + "/items/" + milk, {{"name", "Oat milk"}, {"version", 1}}, anna);
        const json next = h->sync(anna, v2);
        // One change moves the counter by exactly one: v2 becomes v2 + 1.
        QCOMPARE(next.at("version").get<std::int64_t>(), v2 + 1);
        QCOMPARE(idsOf(next.at("items")), std::vector<std::string>{milk});
        // Another user's changes move the shared counter but are not shown.
        const std::string bertsList = h->createList(bert, "Bert's");
        h->addItem(bert, bertsList, "Tea");
        const json others = h->sync(anna, v2 + 1);
        // bert's createList and addItem are two changes, so the counter goes from v2 + 1 to v2 +
        // 3, yet anna is shown neither.
        QCOMPARE(others.at("version").get<std::int64_t>(), v2 + 3);
        QCOMPARE(others.at("lists"), json::array());
        QCOMPARE(others.at("items"), json::array());
    }

    // No version gives a full answer. 0 and the current counter are served incrementally. A
    // version above the counter (current + 1) or below zero cannot be served, so the answer is
    // full. CURRENT and NEWER are replaced at run time.
    void versionsThatCannotBeServedGiveAFullAnswer_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("full");
        QTest::newRow("none") << "" << true;
        QTest::newRow("zero") << "?version=0" << false;
        QTest::newRow("current") << "?version=CURRENT" << false;
        QTest::newRow("newer than the counter") << "?version=NEWER" << true;
        QTest::newRow("negative") << "?version=-5" << true;
    }

    void versionsThatCannotBeServedGiveAFullAnswer()
    {
        QFETCH(QString, query);
        QFETCH(bool, full);
        const std::string list = h->createList(anna, "Weekly");
        h->addItem(anna, list, "Milk");
        const std::int64_t current = h->sync(anna).at("version").get<std::int64_t>();
        query.replace("CURRENT", QString::number(current));
        query.replace("NEWER", QString::number(current + 1));
        const Reply reply = h->get("/v1/sync" + query.toStdString(), anna);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.value.at("full"), json(full));
        // Every answer carries the current counter, whatever version was asked for.
        QCOMPARE(reply.value.at("version").get<std::int64_t>(), current);
        // Only full answers are checked for content; they must hold the one item.
        if (full)
            QCOMPARE(reply.value.at("items").size(), std::size_t(1));
    }

    void badVersionIsRefused()
    {
        // An empty value, letters, a fraction and a number beyond the 64-bit range are each
        // refused with 400 rather than treated as a missing version.
        for (const char *query : {"?version=", "?version=abc", "?version=1.5", "?version=99999999999999999999999"}) {
            const Reply reply = h->get(std::string("/v1/sync") + query, anna);
            QCOMPARE(reply.status, 400);
            QCOMPARE(reply.errorCode(), std::string("bad_request"));
        }
    }

    void removalsOfItemsStoresAndSections()
    {
        const std::string list = h->createList(anna, "Weekly");
        h->share(anna, list, "bert@example.org");
        const std::string store = h->addStore(anna, list, "Market").id();
        const std::string dairy = h->addSection(anna, list, store, "Dairy").id();
        const std::string milk = h->addItem(anna, list, "Milk").id();
        const std::string eggs = h->addItem(anna, list, "Eggs").id();
        h->patch("/v1/lists/" + list + "/items/" + eggs,
                 {{"placement", {{"storeId", store}, {"sectionId", dairy}}}, {"version", 1}}, anna);
        // v is taken after eggs is placed in the store and section, so the feed below holds only
        // the deletions and what they changed.
        const std::int64_t v = h->sync(bert).at("version").get<std::int64_t>();

        QCOMPARE(h->del("/v1/lists/" + list + "/items/" + milk + "?version=1", anna).status, 204);
        QCOMPARE(h->del("/v1/lists/" + list + "/stores/" + store + "?version=1", anna).status, 204);
        const json feed = h->sync(bert, v);
        // Deleting the store also removes its section. Removals come in this order: the item, then
        // the section, then the store. Each carries the list id.
        QCOMPARE(feed.at("removed"),
                 json::array({removal("item", milk, list), removal("section", dairy, list), removal("store", store, list)}));
        // The item that was in the store changed with it.
        QCOMPARE(idsOf(feed.at("items")), std::vector<std::string>{eggs});
        // eggs loses its store placement, which makes it a changed item in bert's feed.
        QVERIFY(feed.at("items")[0].at("storeId").is_null());
        // A full answer has no removals: it replaces everything.
        QCOMPARE(h->sync(bert).at("removed"), json::array());
    }

    void deletedAndRevokedListsAreRemovedForThoseWhoHadThem()
    {
        const std::string deleted = h->createList(anna, "Deleted");
        const std::string revoked = h->createList(anna, "Revoked");
        const std::string clara = h->signUp("clara@example.org");
        h->share(anna, deleted, "bert@example.org");
        h->share(anna, revoked, "bert@example.org");
        h->share(anna, revoked, "clara@example.org");
        // v is the shared counter after all the sharing, so the feeds below hold only the deletion
        // and the revocation.
        const std::int64_t v = h->sync(anna).at("version").get<std::int64_t>();

        QCOMPARE(h->del("/v1/lists/" + deleted + "?version=1", anna).status, 204);
        QCOMPARE(h->del("/v1/lists/" + revoked + "/members/" + h->userId(bert), anna).status, 204);

        // anna loses only the deleted list; revoking bert takes nothing away from her.
        QCOMPARE(h->sync(anna, v).at("removed"), json::array({removal("list", deleted)}));
        // bert loses both lists. clara is still on the revoked list, so nothing is removed for
        // her.
        QCOMPARE(h->sync(bert, v).at("removed"), json::array({removal("list", deleted), removal("list", revoked)}));
        QCOMPARE(h->sync(clara, v).at("removed"), json::array());
        // A full answer for bert has no lists left.
        QCOMPARE(idsOf(h->sync(bert).at("lists")), std::vector<std::string>{});
    }

    // Joining a list brings its items, stores and sections into the feed, although they were made
    // before v.
    void joiningBringsAllOfTheList()
    {
        const std::string list = h->createList(anna, "Weekly");
        const Reply store = h->addStore(anna, list, "Market");
        const Reply section = h->addSection(anna, list, store.id(), "Dairy");
        const Reply item = h->addItem(anna, list, "Milk");
        const std::int64_t v = h->sync(bert).at("version").get<std::int64_t>();

        // Sharing is the only change after v, and it alone has to bring all of the list into
        // bert's feed.
        h->share(anna, list, "bert@example.org");
        const json feed = h->sync(bert, v);
        QCOMPARE(feed.at("full"), json(false));
        QCOMPARE(feed.at("lists").size(), std::size_t(1));
        QCOMPARE(feed.at("lists")[0].at("role"), json("editor"));
        QCOMPARE(feed.at("items"), json::array({item.value}));
        QCOMPARE(feed.at("stores"), json::array({store.value}));
        QCOMPARE(feed.at("sections"), json::array({section.value}));
        // The owner's own feed does not repeat the list for the sharing.
        QCOMPARE(h->sync(anna, v).at("lists"), json::array());
    }

    // A revoke and re-share between two syncs cancel out. bert gets no list removal, and the list
    // and its one item are sent again.
    void rejoiningAfterRevocationIsNotARemoval()
    {
        const std::string list = h->createList(anna, "Weekly");
        h->addItem(anna, list, "Milk");
        h->share(anna, list, "bert@example.org");
        const std::int64_t v = h->sync(bert).at("version").get<std::int64_t>();
        h->del("/v1/lists/" + list + "/members/" + h->userId(bert), anna);
        h->share(anna, list, "bert@example.org");
        const json feed = h->sync(bert, v);
        QCOMPARE(feed.at("removed"), json::array());
        QCOMPARE(idsOf(feed.at("lists")), std::vector<std::string>{list});
        QCOMPARE(feed.at("items").size(), std::size_t(1));
    }

    void movedItems()
    {
        const std::string source = h->createList(anna, "Source");
        const std::string target = h->createList(anna, "Target");
        // bert is on the source list only, so he sees the move as the item going away.
        h->share(anna, source, "bert@example.org"); // Bert sees only the source
        const std::string item = h->addItem(anna, source, "Milk").id();
        const std::int64_t v = h->sync(anna).at("version").get<std::int64_t>();

        // The item is at version 1 before the move and 2 after, which is why the move back sends
        // 2.
        h->post("/v1/lists/" + source + "/items/" + item + "/move", {{"targetListId", target}, {"version", 1}}, anna);
        const json annas = h->sync(anna, v);
        // For anna the move is a removal from the source and a changed item whose listId is the
        // target.
        QCOMPARE(annas.at("removed"), json::array({removal("item", item, source)}));
        QCOMPARE(idsOf(annas.at("items")), std::vector<std::string>{item});
        QCOMPARE(annas.at("items")[0].at("listId"), json(target));
        const json berts = h->sync(bert, v);
        QCOMPARE(berts.at("removed"), json::array({removal("item", item, source)}));
        QCOMPARE(berts.at("items"), json::array());

        // Moved back: the item is where it was, so its old removal there
        // must not reach a client that missed both moves.
        h->post("/v1/lists/" + target + "/items/" + item + "/move", {{"targetListId", source}, {"version", 2}}, anna);
        // After the move back, only the removal from the target remains for anna. The removal from
        // the source is dropped because the item is there again.
        const json back = h->sync(anna, v);
        QCOMPARE(back.at("removed"), json::array({removal("item", item, target)}));
        QCOMPARE(back.at("items")[0].at("listId"), json(source));
        const json bertBack = h->sync(bert, v);
        // bert never saw the target. For him the two moves leave no removal, only the item showing
        // as changed.
        QCOMPARE(bertBack.at("removed"), json::array());
        QCOMPARE(idsOf(bertBack.at("items")), std::vector<std::string>{item});
    }

    // After pruning, a removal older than the kept ones cannot be told to a client from before it,
    // so that client gets a full answer. A client from after it still gets later removals.
    void oldRemovalsAreForgottenAndOldVersionsGetFullAnswers()
    {
        const std::string list = h->createList(anna, "Weekly");
        const std::string milk = h->addItem(anna, list, "Milk").id();
        const std::string tea = h->addItem(anna, list, "Tea").id();
        const std::int64_t before = h->sync(anna).at("version").get<std::int64_t>();
        h->del("/v1/lists/" + list + "/items/" + milk + "?version=1", anna);
        const std::int64_t afterFirst = h->sync(anna).at("version").get<std::int64_t>();

        // 31 days pass between the two deletions, so prune() can drop the milk removal while
        // keeping the tea removal made after the jump.
        h->server.advanceClock(std::chrono::hours(24 * 31));
        h->del("/v1/lists/" + list + "/items/" + tea + "?version=1", anna);
        h->server.service().prune();

        // The first removal is forgotten: a client from before it cannot be
        // told about it, so it gets everything.
        const json old = h->sync(anna, before);
        QCOMPARE(old.at("full"), json(true));
        QCOMPARE(old.at("removed"), json::array());
        // Both items are gone, so the full answer holds no item, and a full answer never carries
        // removals.
        QCOMPARE(old.at("items"), json::array());
        // A client from after it still gets the later removal.
        const json recent = h->sync(anna, afterFirst);
        // afterFirst is newer than the forgotten removal, so it is still served incrementally.
        QCOMPARE(recent.at("full"), json(false));
        QCOMPARE(recent.at("removed"), json::array({removal("item", tea, list)}));
    }
};

// Same entry point as the list tests: a QCoreApplication and no GUI, with the moc output included
// for the class in this .cpp.
QTEST_GUILESS_MAIN(TestServerSync)
#include "tst_server_sync.moc"
