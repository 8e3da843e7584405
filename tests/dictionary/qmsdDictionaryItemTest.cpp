/*
 * Builds small trees of dictionary items and checks the behaviour that TqmDictionaryItem gives its
 * subclasses: identifiers, read-only checks, streaming, constraint names, copying, searches and
 * change notification. An item receives its owner through Make, and most requests then travel
 * along that link. Searches, name registration and read-only checks go up towards the root, while
 * pack queries, cache switches and reference walks go down through registered children. The test
 * subclasses override the virtual hooks and expose public fields, so a test can set an answer or
 * see which calls arrived. Each test holds its items in local pointers declared owner first, so
 * children are destroyed before the items that own them.
 */
#include "dictionary/qmsdDictionaryItem.h"

#include "qmsdDictionaryTestSupport.h"

#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qm
{
namespace
{

// A minimal tree: a data dictionary at the root that hands out identifiers and can be made read-only,
// a table that keeps constraint names, a field that holds an optional default value, and a container
// that keeps change-notification dependants.
class TTestDictionary : public test::TTestRootOf<TqmDictionaryItem>
{
    QM_CLASS(TTestDictionary)

  public:
    using TTestRootOf::TTestRootOf;
};

// Stands in for the name registry that SetConstraintName reaches through the owner chain. The map
// holds plain pointers and owns nothing, so an item has to withdraw its name before it dies.
class TTestTable : public TqmDictionaryItem
{
    QM_CLASS(TTestTable)

  public:
    using TqmDictionaryItem::TqmDictionaryItem;
    void RegisterConstraintName(TqmDictionaryItem* aItem, const std::u16string& aName) override
    {
        // The check comes before the store, so a refused name leaves the map as it was. It doesn't
        // compare items: even the present holder gets error 10009 if it registers its name a
        // second time.
        if (Names.count(aName))
            throw EqmDictionaryItemException(10009, u"Constraint name already in use: %s", {aName});
        Names[aName] = aItem;
    }
    void UnregisterConstraintName(TqmDictionaryItem*, const std::u16string& aName) override
    {
        // Throws before the erase, so the refused name stays registered. This lets a test make the
        // second half of a rename fail on demand.
        if (aName == RefuseRemoval) throw EqmDictionaryItemException(10009, u"Refused: %s", {aName});
        Names.erase(aName);
    }
    std::map<std::u16string, TqmDictionaryItem*> Names;
    std::u16string RefuseRemoval;
};

class TTestDefault : public TqmDictionaryItem
{
    QM_CLASS(TTestDefault)

  public:
    using TqmDictionaryItem::TqmDictionaryItem;
};

class TTestField : public TqmDictionaryItem
{
    QM_CLASS(TTestField)

  public:
    using TqmDictionaryItem::TqmDictionaryItem;
    // Answers for its default-value slot, filled or not.
    bool FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                     TqmDictionaryItem* aFrom) override
    {
        // Recorded for every query, before the type is looked at, so a test can see which item the
        // question started from even when the field passes it on.
        LastFrom = aFrom;
        if (aType == TTestDefault::StaticClass())
        {
            // The return value and the pointer say different things: true means this field is
            // responsible for the type, and a null pointer means its slot is empty. Returning
            // false here would send the search on and end in an error instead of a null result.
            aDescriptor = Default;
            return true;
        }
        // Other types go to the base search, which answers with the item itself if the class
        // matches and otherwise asks further up the owner chain.
        return TqmDictionaryItem::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
    }
    // Speaks for this item alone; RequiresPack combines it with the answers of the registered
    // children.
    bool RequiresPackSelf() override { return NeedsPack; }
    bool References(const TqmDictionaryItem* aItem) const override { return Referenced.count(aItem) > 0; }
    TqmDictionaryItem* Default = nullptr;
    TqmDictionaryItem* LastFrom = nullptr;
    bool NeedsPack = false;
    std::set<const TqmDictionaryItem*> Referenced;
};

class TTestFields : public TqmDictionaryItem
{
    QM_CLASS(TTestFields)

  public:
    using TqmDictionaryItem::TqmDictionaryItem;
    // A vector rather than a set, so that registering the same item twice would show up as two
    // entries.
    std::vector<TqmDictionaryItem*> Dependants;

  protected:
    void AddChangeNotify(TqmDictionaryItem* aDependant) override { Dependants.push_back(aDependant); }
    // std::erase removes every matching entry, and does nothing if the item isn't there.
    void RemoveChangeNotify(TqmDictionaryItem* aDependant) override { std::erase(Dependants, aDependant); }
};

class TTestCheck : public TqmDictionaryItem
{
    QM_CLASS(TTestCheck)

  public:
    using TqmDictionaryItem::TqmDictionaryItem;
    bool RequiresPackSelf() override { return NeedsPack; }
    bool NeedsPack = false;
};

// A subclass whose body cannot be read back.
class TTestBrokenItem : public TqmDictionaryItem
{
    QM_CLASS(TTestBrokenItem)

  public:
    using TqmDictionaryItem::TqmDictionaryItem;
    // The base part loads normally and the exception comes afterwards, so the failure strikes in
    // the middle of a copy, when the copy depth has already been raised.
    void LoadFromReader(TqmReader& aReader) override
    {
        TqmDictionaryItem::LoadFromReader(aReader);
        throw EqmDictionaryItemException(qmIncompatibleStreamErrorCode);
    }
};

QM_CLASS_INFO(TTestDictionary, TqmDictionaryItem)
QM_CLASS_INFO(TTestTable, TqmDictionaryItem)
QM_CLASS_INFO(TTestDefault, TqmDictionaryItem)
QM_CLASS_INFO(TTestField, TqmDictionaryItem)
QM_CLASS_INFO(TTestFields, TqmDictionaryItem)
QM_CLASS_INFO(TTestBrokenItem, TqmDictionaryItem)
QM_CLASS_INFO(TTestCheck, TqmDictionaryItem)

using test::Bytes;
using test::CodeOf;
using test::Decode;
using test::Encode;
using test::Make;
using test::Owned;

// Gives the custom lines as one text with CR LF after each line, so a single line a=1 becomes
// "a=1\r\n". An item that has no list gives an empty text without CustomStrings being called.
std::u16string Lines(TqmDictionaryItem& aItem)
{
    return aItem.HasCustomStrings() ? aItem.CustomStrings().Text() : u"";
}

} // namespace

TEST(qmsdDictionaryItem, IdentifiersOwnersAndReadOnly)
{
    // Outside a dictionary: identifier 0, no read-only check, no owners.
    auto loose = Make<TTestField>(nullptr);
    EXPECT_EQ(loose->ID(), 0);
    EXPECT_NO_THROW(loose->SetCustomStrings(nullptr));
    // Starts out non-null on purpose, so the check below proves that a failed search clears the
    // caller's pointer.
    TqmPersistent* found = loose.get();
    EXPECT_FALSE(loose->FindParentOfType(TqmDictionaryItem::StaticClass(), found));
    EXPECT_EQ(found, nullptr);

    // The creation order matters for the numbers below: the root keeps 0 and hands out 1, 2 and 3
    // to the table and the two fields as they are constructed.
    auto dict = Make<TTestDictionary>();
    auto table = Make<TTestTable>(dict.get());
    auto field1 = Make<TTestField>(table.get());
    auto field2 = Make<TTestField>(table.get());
    auto other = Make<TTestField>(loose.get()); // below a chain without a dictionary
    EXPECT_EQ(dict->ID(), 0);
    EXPECT_EQ(table->ID(), 1);
    EXPECT_EQ(field1->ID(), 2);
    EXPECT_EQ(field2->ID(), 3);
    EXPECT_EQ(other->ID(), 0);

    EXPECT_EQ(field1->GetOwner(), table.get());
    EXPECT_EQ(field1->GetParentOfType(TTestDictionary::StaticClass()), dict.get());
    // The field is itself a TqmDictionaryItem, yet the table is returned, so the search starts at
    // the owner and not at the item asked.
    EXPECT_EQ(field1->GetParentOfType(TqmDictionaryItem::StaticClass()), table.get()); // the nearest
    try
    {
        field1->GetParentOfType(TTestFields::StaticClass());
        ADD_FAILURE();
    }
    catch (const EqmDictionaryItemException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 8712u);
        EXPECT_EQ(e.ErrorString(), u"No Parent of type TTestFields could be found");
    }

    // A read-only dictionary refuses changes anywhere below it; the constraint name does not ask.
    dict->ReadOnly = true;
    TStringList lines;
    lines.Add(u"a=1");
    // CodeOf turns a thrown dictionary exception into its error code and gives 0 when nothing was
    // thrown, as the constraint name case below expects.
    EXPECT_EQ(CodeOf([&] { field1->SetCustomStrings(&lines); }), 15500u);
    EXPECT_FALSE(field1->HasCustomStrings());
    EXPECT_EQ(CodeOf([&] { field1->SetConstraintName(u"PK"); }), 0u);
    dict->ReadOnly = false;
    field1->SetCustomStrings(&lines);
    EXPECT_EQ(Lines(*field1), u"a=1\r\n");
    field1->SetCustomStrings(nullptr);
    EXPECT_FALSE(field1->HasCustomStrings());
    EXPECT_EQ(field1->CustomStrings().Count(), 0);
}

TEST(qmsdDictionaryItem, ItemHeaderStream)
{
    auto dict = Make<TTestDictionary>();
    auto table = Make<TTestTable>(dict.get());
    auto item = Make<TTestField>(table.get());
    item->CustomStrings().Add(u"x=1");
    item->CustomStrings().Add(u"y=\u65E5");
    item->SetConstraintName(u"CK_1");

    // Each row gives a client number, the stream version expected for it, and whether identifier
    // and name follow the lines. The format changes between 19999 and 20000: the former gets
    // version 1 with lines only, the latter version 3 with everything.
    struct Case
    {
        int32_t client;
        int32_t version;
        bool idAndName;
    } cases[] = {{19999, 1, false}, {20000, 3, true}, {45028, 3, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.client);
        const Bytes bytes = Encode([&](TqmWriter& w) { item->SaveToWriter(w, c.client); });
        Decode(bytes,
               [&](TqmReader& r)
               {
                   EXPECT_EQ(r.ReadInteger(), c.version);
                   r.ReadListBegin();
                   EXPECT_EQ(r.ReadString(), u"x=1");
                   EXPECT_EQ(r.ReadString(), u"y=\u65E5");
                   r.ReadListEnd();
                   if (c.idAndName)
                   {
                       EXPECT_EQ(r.ReadInteger(), item->ID());
                       EXPECT_EQ(r.ReadString(), u"CK_1");
                   }
                   // Reading past the last expected value must fail. Without this, extra data
                   // written for an older client would go unnoticed.
                   EXPECT_THROW(r.ReadValue(), EReadError) << "nothing else was written";
               });
    }

    // Reading: the version decides what follows; lines are appended to those present.
    struct Load
    {
        int32_t version;
        uint32_t error;
        int32_t id;
        const char16_t* name;
    } loads[] = {
        {1, 0, 0, u""}, {2, 0, 77, u""}, {3, 0, 77, u"CK_2"}, {4, 15498, 0, u""}, {0, 15498, 0, u""}};
    for (const Load& l : loads)
    {
        SCOPED_TRACE(l.version);
        const Bytes bytes = Encode(
            [&](TqmWriter& w)
            {
                w.WriteInteger(l.version);
                w.WriteListBegin();
                w.WriteString(u"new=1");
                w.WriteListEnd();
                // Builds the layout by hand instead of using SaveToWriter, because version 2, with
                // an identifier but no name, is not among the versions the saving cases produce.
                // Version 4 gets the full version 3 body, so only its number can cause the
                // refusal.
                if (l.version >= 2) w.WriteInteger(77);
                if (l.version >= 3) w.WriteString(u"CK_2");
            });
        // A new target for each row keeps the appended lines and the loaded identifier of one
        // version from showing up in the next.
        auto target = Make<TTestField>(table.get());
        const int32_t ownID = target->ID();
        target->CustomStrings().Add(u"old=1");
        EXPECT_EQ(CodeOf([&] { Decode(bytes, [&](TqmReader& r) { target->LoadFromReader(r); }); }), l.error);
        // After a refused load only the error code is checked; nothing is said about the state of
        // the target.
        if (l.error) continue;
        EXPECT_EQ(Lines(*target), u"old=1\r\nnew=1\r\n");
        EXPECT_EQ(target->ID(), l.id ? l.id : ownID);
        EXPECT_EQ(target->ConstraintName(), l.name);
        if (*l.name)
        {
            EXPECT_EQ(table->Names[l.name], target.get()) << "a loaded name is registered";
        }
    }
}

TEST(qmsdDictionaryItem, ConstraintNames)
{
    auto dict = Make<TTestDictionary>();
    auto table = Make<TTestTable>(dict.get());
    auto a = Make<TTestField>(table.get());
    auto b = Make<TTestField>(table.get());

    a->SetConstraintName(u"PK_A");
    EXPECT_EQ(table->Names.size(), 1u);
    EXPECT_EQ(table->Names[u"PK_A"], a.get());
    // The table would throw 10009 for a name it already holds, so passing this line proves that an
    // unchanged name returns before any registration.
    a->SetConstraintName(u"PK_A"); // unchanged: nothing registered again
    EXPECT_EQ(table->Names.size(), 1u);
    a->SetConstraintName(u"$SYS_1"); // reserved names are allowed here
    EXPECT_EQ(table->Names.count(u"PK_A"), 0u);
    EXPECT_EQ(table->Names.count(u"$SYS_1"), 1u);

    // Refusals keep the old name: a bad identifier, a name in use, an old name that cannot leave.
    for (const char16_t* bad : {u" lead", u"a*b", u"trail "})
    {
        try
        {
            a->SetConstraintName(bad);
            ADD_FAILURE() << Utf16ToUtf8(bad);
        }
        catch (const EqmDictionaryItemException& e)
        {
            // The code differs from the table's 10009, and none of these names is registered, so
            // the refusal comes from the identifier check and not from the table.
            EXPECT_EQ(e.ErrorCode(), 10068u);
        }
        EXPECT_EQ(a->ConstraintName(), u"$SYS_1");
    }
    b->SetConstraintName(u"UQ_B");
    EXPECT_EQ(CodeOf([&] { a->SetConstraintName(u"UQ_B"); }), 10009u);
    EXPECT_EQ(a->ConstraintName(), u"$SYS_1");
    EXPECT_EQ(table->Names[u"UQ_B"], b.get());
    table->RefuseRemoval = u"$SYS_1";
    // A rename registers the new name first and then removes the old one. Here NEW enters the
    // table, the removal of $SYS_1 throws 10009, and NEW has to be withdrawn before the exception
    // leaves, or the table would list a name that no item carries.
    EXPECT_EQ(CodeOf([&] { a->SetConstraintName(u"NEW"); }), 10009u);
    EXPECT_EQ(a->ConstraintName(), u"$SYS_1");
    EXPECT_EQ(table->Names.count(u"NEW"), 0u) << "the new name is taken back";
    // The refusal must be lifted before the next step, which removes this very name.
    table->RefuseRemoval.clear();

    // Empty unregisters; destroying an item drops its name.
    a->SetConstraintName(u"");
    EXPECT_EQ(table->Names.count(u"$SYS_1"), 0u);
    // The item a has no name left at this point, so UQ_B is the last entry and the empty map shows
    // that destruction removed it.
    b.reset();
    EXPECT_TRUE(table->Names.empty());
}

TEST(qmsdDictionaryItem, CopyByStream)
{
    auto dict = Make<TTestDictionary>();
    auto table = Make<TTestTable>(dict.get());
    auto source = Make<TTestField>(table.get());
    source->CustomStrings().Add(u"k=v");
    source->SetConstraintName(u"CK_SRC");
    // The copy hangs below the dictionary and not below the table, so the table that already holds
    // CK_SRC is not in its owner chain and cannot refuse the duplicate.
    auto copy = Make<TTestField>(dict.get());
    copy->CustomStrings().Add(u"mine=1");
    const int32_t copyID = copy->ID();

    // The source is written to a stream and loaded into the copy. Loading appends, so k=v lands
    // after mine=1, but during a copy the identifier in the stream must not replace the copy's
    // own.
    copy->Assign(source.get());
    EXPECT_EQ(copy->ID(), copyID) << "the copy keeps its own identifier";
    EXPECT_EQ(Lines(*copy), u"mine=1\r\nk=v\r\n");
    EXPECT_EQ(copy->ConstraintName(), u"CK_SRC");
    EXPECT_EQ(qmDictItemCopyDepth, 0);

    // Another class: the conversion error, nothing changed.
    auto table2 = Make<TTestTable>(dict.get());
    EXPECT_THROW(copy->Assign(table2.get()), EConvertError);
    EXPECT_THROW(copy->Assign(nullptr), EConvertError);
    EXPECT_EQ(Lines(*copy), u"mine=1\r\nk=v\r\n");

    // A failing load restores the thread's copy depth.
    auto broken1 = Make<TTestBrokenItem>(nullptr);
    auto broken2 = Make<TTestBrokenItem>(nullptr);
    // Both items have the same class, so the copy passes the class check and reaches the load that
    // throws. If the depth stayed raised, later loads on this thread would behave as if they were
    // part of a copy.
    EXPECT_EQ(CodeOf([&] { broken2->Assign(broken1.get()); }), 15498u);
    EXPECT_EQ(qmDictItemCopyDepth, 0);

    // Equality of base items ignores identifiers, strings and names; classes must match.
    EXPECT_TRUE(copy->IsEqual(source.get()));
    EXPECT_FALSE(copy->IsEqual(table2.get()));
    EXPECT_FALSE(table2->IsEqual(copy.get()));
    EXPECT_FALSE(copy->IsEqual(nullptr));
}

TEST(qmsdDictionaryItem, RelatedDescriptorsChildrenAndCache)
{
    auto dict = Make<TTestDictionary>();
    auto table = Make<TTestTable>(dict.get());
    auto field = Make<TTestField>(table.get());
    auto check = Make<TTestCheck>(field.get()); // a dependant below the field

    // The field answers for its empty slot: found, but nil, and no error.
    TqmDictionaryItem* d = check.get();
    // With no asking item given, check puts itself in that place, which is why the field records
    // check and not null. The pointer d is preset so that the null result must have been written
    // by the search.
    EXPECT_TRUE(check->FindRelatedDescriptorOfType(TTestDefault::StaticClass(), d, nullptr));
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(field->LastFrom, check.get()) << "the asking item travels up";
    EXPECT_EQ(check->GetRelatedDescriptorOfType(TTestDefault::StaticClass()), nullptr);
    auto def = Make<TTestDefault>(field.get());
    field->Default = def.get();
    EXPECT_EQ(check->GetRelatedDescriptorOfType(TTestDefault::StaticClass()), def.get());
    // An item of the asked class answers itself; the nearest class up the chain wins.
    EXPECT_EQ(check->GetRelatedDescriptorOfType(TTestCheck::StaticClass()), check.get());
    EXPECT_EQ(check->GetRelatedDescriptorOfType(TTestField::StaticClass()), field.get());
    // The field has no answer of its own for the table class, so the question passes through it to
    // the next owner.
    EXPECT_EQ(def->GetRelatedDescriptorOfType(TTestTable::StaticClass()), table.get());
    try
    {
        check->GetRelatedDescriptorOfType(TTestFields::StaticClass());
        ADD_FAILURE();
    }
    catch (const EqmDictionaryItemException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 8712u);
        EXPECT_EQ(e.ErrorString(), u"No related Descriptor of type TTestFields could be found");
    }

    // Rebuild requirement: the item itself or any registered child, at any depth.
    EXPECT_FALSE(dict->RequiresPack());
    // Only the lowest item asks for a rebuild, three levels below the root, so the answer has to
    // come up through field and table. The item def is a sibling and stays unaffected.
    check->NeedsPack = true;
    EXPECT_TRUE(dict->RequiresPack());
    EXPECT_FALSE(def->RequiresPack());
    check->NeedsPack = false;

    // The cache switch reaches every registered descendant, once.
    dict->ActivateCache();
    for (TqmDictionaryItem* i : {(TqmDictionaryItem*)table.get(), (TqmDictionaryItem*)field.get(),
                                 (TqmDictionaryItem*)check.get(), (TqmDictionaryItem*)def.get()})
        EXPECT_TRUE(i->CacheActive());
    dict->DeactivateCache();
    EXPECT_FALSE(def->CacheActive());

    // A destroyed child leaves its parent's registrations.
    def.reset();
    // The field holds a plain pointer, which would dangle now that def is destroyed.
    field->Default = nullptr;
    // Set just before the item dies, so a registration left behind could not pass for a child that
    // needs nothing.
    check->NeedsPack = true;
    check.reset();
    EXPECT_FALSE(dict->RequiresPack());
}

TEST(qmsdDictionaryItem, IterateReferencing)
{
    auto table = Make<TTestTable>(nullptr);
    auto target = Make<TTestField>(nullptr);
    auto f1 = Make<TTestField>(table.get());
    auto f2 = Make<TTestField>(table.get());
    auto f3 = Make<TTestField>(table.get());
    auto f2child = Make<TTestField>(f2.get());
    // f1 refers to nothing and must never be reported. f2child lies one level deeper, so it
    // separates the walk over direct children from the recursive one.
    f2->Referenced.insert(target.get());
    f3->Referenced.insert(target.get());
    f2child->Referenced.insert(target.get());

    std::vector<TqmDictionaryItem*> seen;
    auto collect = [&](TqmDictionaryItem* aItem, void* aCookie)
    {
        EXPECT_EQ(aCookie, &seen);
        seen.push_back(aItem);
        return irContinue;
    };
    EXPECT_EQ(table->IterateReferencing(collect, &seen, target.get(), false), irContinue);
    // Compared as sets because the visiting order is not part of what is tested.
    EXPECT_EQ(std::set<TqmDictionaryItem*>(seen.begin(), seen.end()),
              (std::set<TqmDictionaryItem*>{f2.get(), f3.get()}));
    seen.clear();
    table->IterateReferencing(collect, &seen, target.get(), true);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_NE(std::find(seen.begin(), seen.end(), f2child.get()), seen.end());

    // The first stop, from a callback or a descent, ends the walk.
    int calls = 0;
    auto stopAtChild = [&](TqmDictionaryItem* aItem, void*)
    {
        ++calls;
        return aItem == f2child.get() ? irStop : irContinue;
    };
    EXPECT_EQ(table->IterateReferencing(stopAtChild, nullptr, target.get(), true), irStop);
    // Holds for any visiting order: only f2, f3 and f2child refer to the target, so at most two
    // callbacks can come before the one that stops.
    EXPECT_LE(calls, 3);
    EXPECT_EQ(f1->IterateReferencing(collect, &seen, target.get(), true), irContinue); // no children
}

TEST(qmsdDictionaryItem, ChangeNotifyRegistration)
{
    auto dict = Make<TTestDictionary>();
    auto fields = Make<TTestFields>(dict.get());
    auto dependant = Make<TTestField>(dict.get());
    // The published class is process-wide: the engine's own goes back when the test ends, however it
    // ends, or the key fields of later tests would follow no field changes.
    struct TRestore
    {
        // Read when the object is constructed, before the test publishes anything. The destructor
        // then also runs when an exception leaves the test.
        TqmClass Saved = qmChangeNotifyContainerClass(qmcnField);
        ~TRestore() { qmSetChangeNotifyContainerClass(qmcnField, Saved); }
    } restore;

    // Without a published container class nothing happens.
    qmSetChangeNotifyContainerClass(qmcnField, nullptr);
    dependant->RegisterFieldChangeNotify();
    EXPECT_TRUE(fields->Dependants.empty());

    // The dictionary answers its container for the fields class (as a table would).
    class TDictWithFields : public TTestDictionary
    {
      public:
        TqmDictionaryItem* Fields = nullptr;
        bool FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                         TqmDictionaryItem* aFrom) override
        {
            // Follows the same rule as the default slot of TTestField: the answer is true even
            // while Fields is null, so an empty container is told apart from an unknown type.
            if (aType == TTestFields::StaticClass())
            {
                aDescriptor = Fields;
                return true;
            }
            return TTestDictionary::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
        }
    };
    auto root = Make<TDictWithFields>();
    auto container = Make<TTestFields>(root.get());
    root->Fields = container.get();
    auto item = Make<TTestField>(root.get());
    qmSetChangeNotifyContainerClass(qmcnField, TTestFields::StaticClass());
    // The item looks up the published class for qmcnField, asks its owner chain for a descriptor
    // of that class, gets container from the root and adds itself there through AddChangeNotify.
    item->RegisterFieldChangeNotify();
    item->RegisterFileChangeNotify(); // no file container published: nothing
    // The exact comparison allows a single entry, so it also shows that the file registration did
    // not end up in the field container.
    EXPECT_EQ(container->Dependants, std::vector<TqmDictionaryItem*>{item.get()});
    item->UnregisterFieldChangeNotify();
    EXPECT_TRUE(container->Dependants.empty());
    // An empty slot: nothing, no error.
    root->Fields = nullptr;
    EXPECT_NO_THROW(item->RegisterFieldChangeNotify());
}

} // namespace qm
