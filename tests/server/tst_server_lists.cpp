// Lists and their members on the reference server, over real HTTP.

#include "server/server_harness.h"

#include <QtTest>

#include <memory>

using kg::test::idsOf;
using kg::test::json;
using kg::test::Reply;
using kg::test::ServerHarness;

// Each slot gets a fresh ServerHarness from init() and loses it in cleanup(), so no list, member
// or account carries over between slots. The three tokens are signed up again every time.
class TestServerLists : public QObject {
    Q_OBJECT

private:
    // QtTest calls init() before every slot, so this is set before any request below; cleanup()
    // resets it so each slot starts with an empty server.
    std::unique_ptr<ServerHarness> h;
    std::string anna;  // owner of most lists here
    std::string bert;  // gets lists shared
    std::string clara; // on no list

    // The list must be one anna owns, since she is the one sharing it. The address is the one bert
    // signed up with in init(), so it resolves to his existing account.
    void shareWithBert(const std::string &list) { h->share(anna, list, "bert@example.org"); }

private slots:
    // Sign-up order is bert before clara. membersOwnerFirst relies on this to show that the member
    // listing follows sharing order and not account order.
    void init()
    {
        h = std::make_unique<ServerHarness>();
        anna = h->signUp("anna@example.org");
        bert = h->signUp("bert@example.org");
        clara = h->signUp("clara@example.org");
    }
    void cleanup() { h.reset(); }

    // The stored name is trimmed of its surrounding spaces and tab. A new list starts at version 1
    // with role "owner", and a rename that sends the matching version moves it to 2.
    void createRenameAndRead()
    {
        const Reply created = h->post("/v1/lists", {{"name", "  Weekly shop\t"}}, anna);
        QCOMPARE(created.status, 201);
        QCOMPARE(created.value,
                 json({{"id", created.id()}, {"name", "Weekly shop"}, {"role", "owner"}, {"version", 1}}));
        const std::string id = created.id();

        const Reply renamed = h->patch("/v1/lists/" + id, {{"name", "Party"}, {"version", 1}}, anna);
        QCOMPARE(renamed.status, 200);
        QCOMPARE(renamed.value.at("name"), json("Party"));
        QCOMPARE(renamed.version(), 2);

        const std::string second = h->createList(anna, "Hardware");
        const Reply lists = h->get("/v1/lists", anna);
        QCOMPARE(lists.status, 200);
        // The listing keeps creation order: the renamed first list comes before "Hardware", and
        // its entry equals the rename reply field for field.
        QCOMPARE(idsOf(lists.value), (std::vector<std::string>{id, second}));
        QCOMPARE(lists.value[0], renamed.value);
        // clara owns nothing and is on no list, so she gets an empty array rather than an error.
        QCOMPARE(h->get("/v1/lists", clara).value, json::array());
    }

    // " Weekly " trims to the stored "Weekly". The rename changes nothing, so it still answers 200
    // but the version stays at 1.
    void renameToTheSameNameKeepsTheVersion()
    {
        const std::string id = h->createList(anna, "Weekly");
        const Reply same = h->patch("/v1/lists/" + id, {{"name", " Weekly "}, {"version", 1}}, anna);
        QCOMPARE(same.status, 200);
        QCOMPARE(same.version(), 1);
    }

    // After one rename the version is 2. Each of 1 (older), 3 (newer) and 0 (never used) is
    // refused with 409, so only an exact match is accepted.
    void staleVersionIsAConflict()
    {
        const std::string id = h->createList(anna, "Weekly");
        h->patch("/v1/lists/" + id, {{"name", "Renamed"}, {"version", 1}}, anna);
        for (int stale : {1, 3, 0}) {
            const Reply reply = h->patch("/v1/lists/" + id, {{"name", "Mine"}, {"version", stale}}, anna);
            QCOMPARE(reply.status, 409);
            QCOMPARE(reply.errorCode(), std::string("version_conflict"));
        }
        // None of the refused patches touched the name left by the successful rename.
        QCOMPARE(h->get("/v1/lists", anna).value[0].at("name"), json("Renamed"));
        // Deletion takes its version from the query string and applies the same check; 1 is stale
        // here as well.
        const Reply del = h->del("/v1/lists/" + id + "?version=1", anna);
        QCOMPARE(del.status, 409);
        QCOMPARE(del.errorCode(), std::string("version_conflict"));
    }

    void ownedListLimit()
    {
        // Lists shared with a user do not count against the user's own.
        const std::string shared = h->createList(bert, "Bert's");
        h->share(bert, shared, "anna@example.org");
        // Together with bert's shared list, anna now sees 101 lists, but only these 100 are her
        // own.
        for (int i = 0; i < 100; ++i)
            h->createList(anna, "List " + std::to_string(i));
        // The 101st own list is refused. The message has to mention the limit, so "100" is
        // searched for in it.
        const Reply over = h->post("/v1/lists", {{"name", "One too many"}}, anna);
        QCOMPARE(over.status, 409);
        QCOMPARE(over.errorCode(), std::string("list_count_limit"));
        QVERIFY(over.errorMessage().find("100") != std::string::npos);
        // 100 own lists plus bert's shared one, which still shows in the listing.
        QCOMPARE(h->get("/v1/lists", anna).value.size(), std::size_t(101));
        // After deleting one there is room again.
        const std::string first = h->get("/v1/lists", anna).value[1].at("id").get<std::string>();
        // Index 1 is used rather than 0 because bert's list was created first and sits at index 0.
        // Index 1 holds anna's "List 0", still at version 1, so deleting it frees one slot.
        QCOMPARE(h->del("/v1/lists/" + first + "?version=1", anna).status, 204);
        QCOMPARE(h->post("/v1/lists", {{"name", "Now it fits"}}, anna).status, 201);
    }

    // An editor cannot delete, and a delete without a version is refused. After the owner deletes,
    // every route under the list and the sync feed show nothing for anyone who was on it.
    void deleteRemovesEverythingOfTheList()
    {
        const std::string id = h->createList(anna, "Weekly");
        const std::string store = h->addStore(anna, id, "Market").id();
        h->addSection(anna, id, store, "Fruit");
        h->addItem(anna, id, "Apples");
        shareWithBert(id);

        // bert is only an editor. His delete is refused and the list stays readable for him.
        const Reply byMember = h->del("/v1/lists/" + id + "?version=1", bert);
        QCOMPARE(byMember.status, 403);
        QCOMPARE(byMember.errorCode(), std::string("forbidden"));
        QCOMPARE(h->get("/v1/lists/" + id + "/items", bert).status, 200);

        // A delete without "?version=" is a bad_request, not a version_conflict, and it leaves the
        // list in place for the next call.
        QCOMPARE(h->del("/v1/lists/" + id, anna).errorCode(), std::string("bad_request"));
        const Reply deleted = h->del("/v1/lists/" + id + "?version=1", anna);
        QCOMPARE(deleted.status, 204);
        // Both the owner and the former editor are checked, since the deletion must take the list
        // away from every member.
        for (const std::string &token : {anna, bert}) {
            QCOMPARE(h->get("/v1/lists", token).value, json::array());
            for (const char *what : {"/items", "/stores", "/sections", "/members"})
                QCOMPARE(h->get("/v1/lists/" + id + what, token).status, 404);
            // This was the only list with content, so a full feed for either user must hold no
            // store, section or item.
            const json feed = h->sync(token);
            QCOMPARE(feed.at("items"), json::array());
            QCOMPARE(feed.at("stores"), json::array());
            QCOMPARE(feed.at("sections"), json::array());
        }
        // A second delete finds no list and answers 404, not 409, even though it repeats a version
        // the list once had.
        QCOMPARE(h->del("/v1/lists/" + id + "?version=1", anna).status, 404);
    }

    // A list the caller is not on answers exactly like one that does not
    // exist, on every route below it.
    void listsOfOthersAreNotFound_data()
    {
        // Each row's path is appended to "/v1/lists/<id>". ITEM, STORE, SECTION, OWNER and OWN are
        // replaced with real ids by the test. An empty body means the request is sent without
        // content.
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("rename") << "PATCH" << "" << QByteArray(R"({"name":"x","version":1})");
        QTest::newRow("delete") << "DELETE" << "?version=1" << QByteArray();
        QTest::newRow("items") << "GET" << "/items" << QByteArray();
        QTest::newRow("add item") << "POST" << "/items" << QByteArray(R"({"name":"x","clientId":"c"})");
        QTest::newRow("update item") << "PATCH" << "/items/ITEM" << QByteArray(R"({"checked":true,"version":1})");
        QTest::newRow("delete item") << "DELETE" << "/items/ITEM?version=1" << QByteArray();
        // The target is clara's own list, so the only reason to refuse the move is the source list
        // she is not on.
        QTest::newRow("move item") << "POST" << "/items/ITEM/move" << QByteArray(R"({"targetListId":"OWN","version":1})");
        QTest::newRow("stores") << "GET" << "/stores" << QByteArray();
        QTest::newRow("add store") << "POST" << "/stores" << QByteArray(R"({"name":"x"})");
        QTest::newRow("rename store") << "PATCH" << "/stores/STORE" << QByteArray(R"({"name":"x","version":1})");
        QTest::newRow("delete store") << "DELETE" << "/stores/STORE?version=1" << QByteArray();
        QTest::newRow("sections") << "GET" << "/sections" << QByteArray();
        QTest::newRow("add section") << "POST" << "/sections" << QByteArray(R"({"storeId":"STORE","name":"x"})");
        QTest::newRow("rename section") << "PATCH" << "/sections/SECTION" << QByteArray(R"({"name":"x","version":1})");
        QTest::newRow("members") << "GET" << "/members" << QByteArray();
        QTest::newRow("share") << "POST" << "/members" << QByteArray(R"({"email":"x@y.z"})");
        // OWNER becomes anna's user id, the only member of the list.
        QTest::newRow("revoke") << "DELETE" << "/members/OWNER" << QByteArray();
    }

    void listsOfOthersAreNotFound()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        const std::string list = h->createList(anna, "Anna's");
        const std::string item = h->addItem(anna, list, "Milk").id();
        const std::string store = h->addStore(anna, list, "Market").id();
        const std::string section = h->addSection(anna, list, store, "Dairy").id();
        const std::string own = h->createList(clara, "Clara's");
        // OWNER must be replaced before OWN. Otherwise "OWNER" would turn into clara's list id
        // followed by "ER".
        auto fill = [&](QString text) {
            text.replace("ITEM", QString::fromStdString(item));
            text.replace("STORE", QString::fromStdString(store));
            text.replace("SECTION", QString::fromStdString(section));
            text.replace("OWNER", QString::fromStdString(h->userId(anna)));
            text.replace("OWN", QString::fromStdString(own));
            return text.toStdString();
        };
        // Rows with an empty body send no content at all, not an empty string.
        const std::optional<std::string> content =
            body.isEmpty() ? std::nullopt : std::optional<std::string>(fill(QString::fromUtf8(body)));

        // clara owns a list of her own, so a refusal here depends only on her not being on anna's
        // list.
        const Reply hidden = h->request(method.toStdString(), "/v1/lists/" + list + fill(path), content, clara);
        // The same request against list id 999999 shows the answer for a list that is not found.
        // The two bodies must be identical, so clara cannot tell them apart.
        const Reply missing = h->request(method.toStdString(), "/v1/lists/999999" + fill(path), content, clara);
        QCOMPARE(hidden.status, 404);
        QCOMPARE(hidden.errorCode(), std::string("not_found"));
        QCOMPARE(hidden.body, missing.body);
        // Nothing changed for the owner.
        QCOMPARE(h->get("/v1/lists/" + list + "/items", anna).value.size(), std::size_t(1));
        QCOMPARE(h->get("/v1/lists/" + list + "/members", anna).value.size(), std::size_t(1));
    }

    // bert sees the shared list as "editor". He may rename it and add items, but sharing and
    // revoking are refused even for his own membership, and the member count stays at 2.
    void membersCanEditButNotManage()
    {
        const std::string list = h->createList(anna, "Weekly");
        shareWithBert(list);
        const Reply lists = h->get("/v1/lists", bert);
        QCOMPARE(lists.value.size(), std::size_t(1));
        QCOMPARE(lists.value[0].at("role"), json("editor"));

        QCOMPARE(h->patch("/v1/lists/" + list, {{"name", "Bert's name"}, {"version", 1}}, bert).status, 200);
        QCOMPARE(h->post("/v1/lists/" + list + "/items", {{"name", "Bread"}}, bert).status, 201);
        const Reply share = h->post("/v1/lists/" + list + "/members", {{"email", "clara@example.org"}}, bert);
        QCOMPARE(share.status, 403);
        QCOMPARE(share.errorCode(), std::string("forbidden"));
        const Reply revoke = h->del("/v1/lists/" + list + "/members/" + h->userId(anna), bert);
        QCOMPARE(revoke.status, 403);
        // An editor cannot remove himself either; only the owner revokes.
        const Reply revokeSelf = h->del("/v1/lists/" + list + "/members/" + h->userId(bert), bert);
        QCOMPARE(revokeSelf.status, 403);
        QCOMPARE(h->get("/v1/lists/" + list + "/members", anna).value.size(), std::size_t(2));
    }

    // Members come back owner first, then in the order they were shared: clara before bert,
    // although bert signed up first.
    void membersOwnerFirst()
    {
        const std::string list = h->createList(anna, "Weekly");
        h->share(anna, list, "clara@example.org");
        shareWithBert(list);
        const Reply members = h->get("/v1/lists/" + list + "/members", bert);
        QCOMPARE(members.status, 200);
        QCOMPARE(members.value.size(), std::size_t(3));
        // Accounts made by signUp here have a null displayName, and the owner entry has exactly
        // these four fields.
        QCOMPARE(members.value[0],
                 json({{"userId", h->userId(anna)}, {"email", "anna@example.org"}, {"role", "owner"}, {"displayName", nullptr}}));
        QCOMPARE(members.value[1].at("email"), json("clara@example.org"));
        QCOMPARE(members.value[1].at("role"), json("editor"));
        QCOMPARE(members.value[2].at("userId").get<std::string>(), h->userId(bert));
    }

    void sharing()
    {
        const std::string list = h->createList(anna, "Weekly");
        const Reply added = h->post("/v1/lists/" + list + "/members", {{"email", " Bert@Example.org "}}, anna);
        QCOMPARE(added.status, 201);
        QCOMPARE(added.value,
                 json({{"userId", h->userId(bert)}, {"email", "bert@example.org"}, {"role", "editor"}, {"displayName", nullptr}}));
        // Sharing again answers the member as it is.
        const Reply again = h->post("/v1/lists/" + list + "/members", {{"email", "BERT@example.org"}}, anna);
        // A repeat share with another letter case adds nothing. It answers 200 instead of 201,
        // with the same body.
        QCOMPARE(again.status, 200);
        QCOMPARE(again.value, added.value);
        // Sharing with the owner's own address adds nothing and answers with the owner's entry.
        const Reply self = h->post("/v1/lists/" + list + "/members", {{"email", "anna@example.org"}}, anna);
        QCOMPARE(self.status, 200);
        QCOMPARE(self.value.at("role"), json("owner"));
        // An address without an account gets one, without a password.
        const Reply fresh = h->post("/v1/lists/" + list + "/members", {{"email", "dora@example.org"}}, anna);
        // dora gets a new user id distinct from bert's, and the list now has three members: anna,
        // bert and dora.
        QCOMPARE(fresh.status, 201);
        QVERIFY(fresh.value.at("userId") != added.value.at("userId"));
        QCOMPARE(h->get("/v1/lists/" + list + "/members", anna).value.size(), std::size_t(3));

        // "dora" has no "@", and "" and "   " are empty once trimmed. Each is refused as
        // invalid_email before any account is made.
        for (const char *bad : {"dora", "", "   "}) {
            const Reply refused = h->post("/v1/lists/" + list + "/members", {{"email", bad}}, anna);
            QCOMPARE(refused.status, 400);
            QCOMPARE(refused.errorCode(), std::string("invalid_email"));
        }
    }

    // Ten shares fill the list to 11 members with the owner, and the next new address is refused.
    // A re-share of an existing member still answers 200, and revoking one member makes room
    // again.
    void memberLimit()
    {
        const std::string list = h->createList(anna, "Weekly");
        for (int i = 0; i < 10; ++i)
            h->share(anna, list, "person" + std::to_string(i) + "@example.org");
        const Reply over = h->post("/v1/lists/" + list + "/members", {{"email", "bert@example.org"}}, anna);
        QCOMPARE(over.status, 409);
        QCOMPARE(over.errorCode(), std::string("member_limit"));
        // The message must mention the limit of 10.
        QVERIFY(over.errorMessage().find("10") != std::string::npos);
        // At the limit an existing member is still answered, and no account
        // was made for the refused address.
        QCOMPARE(h->post("/v1/lists/" + list + "/members", {{"email", "person3@example.org"}}, anna).status, 200);
        // 11 is anna plus the ten persons. bert was not added, and the repeat share of person3
        // added nothing.
        QCOMPARE(h->get("/v1/lists/" + list + "/members", anna).value.size(), std::size_t(11));

        const json members = h->get("/v1/lists/" + list + "/members", anna).value;
        // Index 4 is one of the shared persons; anna is always at index 0 and cannot be revoked.
        const std::string someone = members[4].at("userId").get<std::string>();
        QCOMPARE(h->del("/v1/lists/" + list + "/members/" + someone, anna).status, 204);
        // With one member gone the list is back under the limit, so bert is added with 201.
        QCOMPARE(h->post("/v1/lists/" + list + "/members", {{"email", "bert@example.org"}}, anna).status, 201);
    }

    // The owner cannot be revoked. A user not on the list and an id that matches no user both get
    // 404. Revoking bert removes the list from his view, and a second revoke gets 404.
    void revokingTakesAccessAway()
    {
        const std::string list = h->createList(anna, "Weekly");
        shareWithBert(list);
        const std::string bertId = h->userId(bert);

        const Reply owner = h->del("/v1/lists/" + list + "/members/" + h->userId(anna), anna);
        QCOMPARE(owner.status, 403);
        QCOMPARE(owner.errorCode(), std::string("forbidden"));
        QCOMPARE(h->del("/v1/lists/" + list + "/members/" + h->userId(clara), anna).status, 404);
        QCOMPARE(h->del("/v1/lists/" + list + "/members/123456", anna).status, 404);

        QCOMPARE(h->del("/v1/lists/" + list + "/members/" + bertId, anna).status, 204);
        QCOMPARE(h->get("/v1/lists", bert).value, json::array());
        // bert is no longer on the list, so its items answer 404 for him, as for a list that does
        // not exist.
        QCOMPARE(h->get("/v1/lists/" + list + "/items", bert).status, 404);
        QCOMPARE(h->get("/v1/lists/" + list + "/members", anna).value.size(), std::size_t(1));
        QCOMPARE(h->del("/v1/lists/" + list + "/members/" + bertId, anna).status, 404);
    }
};

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication. The moc include supplies the
// Q_OBJECT meta-code for a class defined in a .cpp.
QTEST_GUILESS_MAIN(TestServerLists)
#include "tst_server_lists.moc"
